// The read-only result records: AgentResult, ToolResult, BtwResult and
// SkillInfo, and builtin_skills() over the core's skill registry.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/result.hpp"
#include "api/agent_session.hpp"
#include "api/session_tools.hpp"
#include "api/side_question.hpp"
#include "lib/events/events.hpp"
#include "lib/py/class_def.hpp"
#include "lib/py/functions.hpp"
#include "platform/text/quote.hpp"
#include "platform/text/utf8.hpp"
#include "skills/skill_registry.hpp"
#include "tools/tool_output.hpp"

namespace binding::events {
namespace {

// Turns core results into small read-only Python objects. A maker copies or moves the wanted
// fields out of the core value into a plain record, calls the matching type getter so that the
// class exists, and lets make wrap the record in an instance. The instance then owns its data and
// holds nothing of the core value. The class definitions bind the record fields and the repr and
// str functions, which read the same record.
struct AgentResultRecord {
  std::string text;
  std::uint64_t tool_calls_count;
  std::uint64_t prompt_tokens;
  std::uint64_t completion_tokens;
  std::uint64_t total_tokens;
};

// Filled from either of two core types, so Python sees one class whichever way the tool was
// called.
struct ToolResultRecord {
  std::string name;
  std::string output;
  std::int32_t exit_code;
};

// The three counts are copied from the core's usage; total_tokens is taken as reported, not summed
// here.
struct BtwResultRecord {
  std::string question;
  std::string answer;
  std::uint64_t prompt_tokens;
  std::uint64_t completion_tokens;
  std::uint64_t total_tokens;
};

// kind holds the text from kind_text rather than the enum, so Python compares plain strings.
struct SkillInfoRecord {
  std::string name;
  std::string description;
  std::string kind;
};

// The text is shortened before it is quoted, so the cut cannot remove the closing quote. The
// labels are shorter than the attribute names: 2 calls and 150 tokens in total end the form with
// ", tool_calls=2, tokens=150)".
PyObject* agent_result_repr(AgentResultRecord& r) {
  return py::to_py("AgentResult(text=" + qavo::text::quote(qavo::text::preview(r.text, 80)) +
                   ", tool_calls=" + std::to_string(r.tool_calls_count) +
                   ", tokens=" + std::to_string(r.total_tokens) + ")");
}
// str() gives the whole text, without the limit of 80 that the repr applies.
PyObject* agent_result_str(AgentResultRecord& r) { return py::to_py(r.text); }

// Serves as both repr and str. The output is left out and has to be read from its attribute: a
// tool "bash" that ended with 0 shows as ToolResult(name='bash', exit_code=0).
PyObject* tool_result_repr(ToolResultRecord& r) {
  return py::to_py("ToolResult(name='" + r.name + "', exit_code=" + std::to_string(r.exit_code) + ")");
}

// The question is shown in full; only the answer is shortened, with a limit of 60, and again
// before quoting.
PyObject* btw_result_repr(BtwResultRecord& r) {
  return py::to_py("BtwResult(question=" + qavo::text::quote(r.question) +
                   ", answer=" + qavo::text::quote(qavo::text::preview(r.answer, 60)) +
                   ", tokens=" + std::to_string(r.total_tokens) + ")");
}
PyObject* btw_result_str(BtwResultRecord& r) { return py::to_py(r.answer); }

PyObject* skill_info_repr(SkillInfoRecord& r) {
  return py::to_py("SkillInfo(name='" + r.name + "', kind='" + r.kind + "', description='" +
                   qavo::text::preview(r.description, 60) + "')");
}

// The returned view points at a string literal, so it stays valid after the call. Tool leaves the
// switch and shares the final return, which also gives a value outside the three enumerators a
// defined result. Without a default label, compilers that check enum switches can report an
// enumerator added later.
std::string_view kind_text(qavo::skills::SkillKind kind) {
  switch (kind) {
    case qavo::skills::SkillKind::Instruction: return "instruction";
    case qavo::skills::SkillKind::Persona: return "persona";
    case qavo::skills::SkillKind::Tool: break;
  }
  return "tool";
}

// The type is only tested, not used to create the object: Class<R> finds its own class, which the
// getter call in the argument list has already built. On nullptr the getter's error is left in
// place. release() hands the new reference to the caller.
template <class R>
PyObject* make(PyTypeObject* type, R record) {
  if (type == nullptr) return nullptr;
  return py::Class<R>::create(std::move(record)).release();
}

}  // namespace

// The builder lambda describes the class for get_or_build, which later calls go through as well.
// No init function is registered, in keeping with a class that only the maker creates.
PyTypeObject* agent_result_type() {
  using R = AgentResultRecord;
  return py::Class<R>::get_or_build([] {
    return py::ClassDef<R>("AgentResult", nullptr, "Result of a non-streaming agent execution.")
        .readonly_field<&R::text>("text", nullptr)
        .readonly_field<&R::tool_calls_count>("tool_calls_count", nullptr)
        .readonly_field<&R::prompt_tokens>("prompt_tokens", nullptr)
        .readonly_field<&R::completion_tokens>("completion_tokens", nullptr)
        .readonly_field<&R::total_tokens>("total_tokens", nullptr)
        .repr<&agent_result_repr>()
        .str<&agent_result_str>();
  });
}

// repr and str are bound to the same function, so printing a result shows the summary and not the
// tool's output.
PyTypeObject* tool_result_type() {
  using R = ToolResultRecord;
  return py::Class<R>::get_or_build([] {
    return py::ClassDef<R>("ToolResult", nullptr, "Result of a direct tool execution (no LLM).")
        .readonly_field<&R::name>("name", nullptr)
        .readonly_field<&R::output>("output", nullptr)
        .readonly_field<&R::exit_code>("exit_code", nullptr)
        .repr<&tool_result_repr>()
        .str<&tool_result_repr>();
  });
}

// str is bound to the bare answer, so printing the object reads as a reply, while repr also shows
// the question and the token total.
PyTypeObject* btw_result_type() {
  using R = BtwResultRecord;
  return py::Class<R>::get_or_build([] {
    return py::ClassDef<R>("BtwResult", nullptr,
                           "Result of a `/btw` ephemeral side question.\n\n"
                           "The answer is never added to conversation history.")
        .readonly_field<&R::question>("question", nullptr)
        .readonly_field<&R::answer>("answer", nullptr)
        .readonly_field<&R::prompt_tokens>("prompt_tokens", nullptr)
        .readonly_field<&R::completion_tokens>("completion_tokens", nullptr)
        .readonly_field<&R::total_tokens>("total_tokens", nullptr)
        .repr<&btw_result_repr>()
        .str<&btw_result_str>();
  });
}

PyTypeObject* skill_info_type() {
  using R = SkillInfoRecord;
  return py::Class<R>::get_or_build([] {
    return py::ClassDef<R>("SkillInfo", nullptr, "Metadata about a built-in skill.")
        .readonly_field<&R::name>("name", nullptr)
        .readonly_field<&R::description>("description", nullptr)
        .readonly_field<&R::kind>("kind", nullptr)
        .repr<&skill_info_repr>()
        .str<&skill_info_repr>();
  });
}

// Both arguments are evaluated before make tests the type, so r.text has been moved from even when
// building the class fails. The caller must not rely on it after the call in either case.
PyObject* make_agent_result(qavo::agent::AgentResult&& r) {
  return make(agent_result_type(),
              AgentResultRecord{std::move(r.text), r.tool_calls_count, r.usage.prompt_tokens,
                                r.usage.completion_tokens, r.usage.total_tokens});
}

// The source is const, so name and output are copied and the caller's result stays usable.
PyObject* make_tool_result(const qavo::tools::ToolResult& r) {
  return make(tool_result_type(), ToolResultRecord{r.name, r.output, r.exit_code});
}

PyObject* make_tool_result(const qavo::api::ToolCallResult& r) {
  return make(tool_result_type(), ToolResultRecord{r.name, r.output, r.exit_code});
}

PyObject* make_btw_result(const qavo::api::BtwResult& r) {
  return make(btw_result_type(), BtwResultRecord{r.question, r.answer, r.usage.prompt_tokens,
                                                 r.usage.completion_tokens, r.usage.total_tokens});
}

// The view from kind_text is copied into a string because the record owns its fields.
PyObject* make_skill_info(const qavo::skills::Skill& skill) {
  return make(skill_info_type(),
              SkillInfoRecord{skill.name, skill.description, std::string(kind_text(skill.kind))});
}

PyObject* builtin_skills() {
  // Parsed from the texts compiled in, in their fixed order: no agent,
  // runtime or file is involved.
  auto skills = qavo::skills::builtin_skills();
  // The list is created at its final length with empty slots, which must be filled before Python
  // code sees it.
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(skills.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < skills.size(); ++i) {
    PyObject* info = make_skill_info(*skills[i]);
    // Leaving here drops the list together with the entries made so far; a list may be destroyed
    // while some slots are still empty.
    if (info == nullptr) return nullptr;
    // PyList_SET_ITEM takes over the reference to info, so it is not released here. It does no
    // checks, which is fine for a new list and an index below its length.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), info);
  }
  return list.release();
}

void add_functions(py::Functions& fns) {
  fns.add<&builtin_skills>("builtin_skills()",
                           "Return a list of built-in skills compiled into the library.\n\n"
                           "Each entry has `name`, `description`, and `kind` (instruction, tool, or agent).");
}

}  // namespace binding::events
