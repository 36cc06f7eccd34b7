// The plugin choices and the security-provider marker that a caller lists in
// SessionOptions; the conversion of the options turns them into core plugins
// and providers.
#include <string>

#include "lib/py/class_def.hpp"
#include "lib/settings/fields.hpp"
#include "lib/settings/settings.hpp"
#include "platform/base/debug_form.hpp"

namespace binding::settings {
namespace {

// Builds the Python classes a caller uses to pick plugins and a security provider. SkillPlugin
// carries data, a name and a list of skill texts, while the other four are empty structs told
// apart by their C++ type alone and share marker_new, marker_repr and marker_type. Each public
// function hands a builder to py::Class, which runs it on first use. Nothing here mounts a tool or
// parses a skill; the objects only hold the choice until the options are converted.
std::optional<SkillPlugin> skill_plugin_new(const py::Args& a) {
  SkillPlugin p;
  std::optional<std::vector<std::string>> skills;
  if (!a.get(0, p.name) || !a.get(1, skills)) return std::nullopt;
  // The optional lets a missing argument and an explicit None end the same way: p.skills keeps its
  // empty vector.
  if (skills) p.skills = std::move(*skills);
  return p;
}

// Shows how many skills there are, not their texts, which can be whole markdown documents. One
// skill gives "skills=[1 entries]"; the word does not change with the count.
PyObject* skill_plugin_repr(SkillPlugin& p) {
  return py::to_py("SkillPlugin(name=" + qavo::debug_quote(p.name) + ", skills=[" +
                   std::to_string(p.skills.size()) + " entries])");
}

// A class with no fields: constructed without arguments, shown as "Name()".
template <class Marker>
std::optional<Marker> marker_new(const py::Args&) {
  // There is nothing to read from the arguments: marker_type declares the signature "()" for these
  // classes.
  return Marker{};
}

// Takes the name from py::Class<Marker>, so one template serves the four markers, for example
// "AgenticSearch()" for AgenticSearch.
template <class Marker>
PyObject* marker_repr(Marker&) {
  return py::to_py(std::string(py::Class<Marker>::name()) + "()");
}

// Builds the type of one marker. The lambda captures name and doc by reference, so it must run
// before this call returns and must not be kept for later.
template <class Marker>
PyTypeObject* marker_type(const char* name, const char* doc) {
  return py::Class<Marker>::get_or_build([&] {
    // ClassDef<Marker> depends on the template parameter, so the member templates below need the
    // word "template" to parse; skill_plugin_type names a concrete class and does without it.
    return py::ClassDef<Marker>(name, "()", doc)
        .template init<&marker_new<Marker>>()
        .template repr<&marker_repr<Marker>>();
  });
}

}  // namespace

// The signature's "skills=None" is met by the optional in skill_plugin_new, while the field below
// works on the vector itself.
PyTypeObject* skill_plugin_type() {
  return py::Class<SkillPlugin>::get_or_build([] {
    return py::ClassDef<SkillPlugin>(
               "SkillPlugin", "(name, skills=None)",
               "Skill-only plugin — injects custom skills into the session's skill registry\n"
               "without registering any tools.\n\n"
               "Use this to add custom LLM guidance (instructions, tool restrictions,\n"
               "prompting strategies) directly from Python. For tools, use MCP servers.\n\n"
               "Args:\n"
               "    name: Unique plugin identifier (kebab-case).\n"
               "    skills: List of skill YAML/markdown content strings.\n\n"
               "Example:\n"
               "    from qavo_code import SkillPlugin, AgenticSearch\n\n"
               "    skill_md = \"\"\"\n"
               "    ---\n"
               "    name: my-skill\n"
               "    description: Use bash cautiously\n"
               "    allowed-tools: \"bash(*)\"\n"
               "    kind: instruction\n"
               "    ---\n"
               "    Always explain what command you're about to run before executing it.\n"
               "    \"\"\"\n\n"
               "    opts = SessionOptions()\n"
               "    opts.plugins = [AgenticSearch(), SkillPlugin(\"my-plugin\", [skill_md])]\n"
               "    session = agent.session(\".\", opts)")
        .init<&skill_plugin_new>()
        .field<&SkillPlugin::name>("name", nullptr)
        .field<&SkillPlugin::skills>("skills", nullptr)
        .repr<&skill_plugin_repr>();
  });
}

PyTypeObject* agentic_search_type() {
  return marker_type<AgenticSearch>(
      "AgenticSearch",
      "Multi-phase semantic code search plugin.\n\n"
      "Mounts the ``agentic_search`` tool and its companion skill onto the session.\n"
      "Not registered by default — opt-in via ``SessionOptions.plugins``.\n\n"
      "Example:\n"
      "    opts = SessionOptions()\n"
      "    opts.plugins = [AgenticSearch()]\n"
      "    session = agent.session('.', opts)");
}

PyTypeObject* agentic_parse_type() {
  return marker_type<AgenticParse>(
      "AgenticParse",
      "LLM-enhanced document parsing plugin.\n\n"
      "Mounts the ``agentic_parse`` tool and its companion skill onto the session.\n"
      "Not registered by default — opt-in via ``SessionOptions.plugins``.\n"
      "Requires an LLM client (automatically provided from the session).\n\n"
      "Example:\n"
      "    opts = SessionOptions()\n"
      "    opts.plugins = [AgenticParse()]\n"
      "    session = agent.session('.', opts)");
}

// Empty like the other markers, but a struct of its own, so an instance can be recognised by its
// class when the plugin list is read.
PyTypeObject* document_parser_registry_type() {
  return marker_type<DocumentParserRegistry>(
      "DocumentParserRegistry",
      "Document parser registry for plugin tools.\n\n"
      "Holds no parsers, and a session opened from Python carries none: document\n"
      "parsers can be registered only by an application that embeds the C++ core.\n"
      "``AgenticParse`` and ``AgenticSearch`` therefore read files as UTF-8 text, and\n"
      "``agentic_parse`` refuses a binary file, a PDF or a ZIP-based document (Word,\n"
      "Excel) as having no registered parser. An instance listed in\n"
      "``SessionOptions.plugins`` is skipped with a warning.");
}

PyTypeObject* default_security_provider_type() {
  return marker_type<DefaultSecurityProvider>("DefaultSecurityProvider",
                                              "Default security provider: input taint tracking + output "
                                              "sanitisation.\n\n"
                                              "Pass to ``SessionOptions.security_provider``:\n\n"
                                              ".. code-block:: python\n\n"
                                              "    opts = SessionOptions()\n"
                                              "    opts.security_provider = DefaultSecurityProvider()");
}

}  // namespace binding::settings
