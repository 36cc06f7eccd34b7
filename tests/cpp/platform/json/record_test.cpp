// Records read and written through the declarative readers and writers: a
// small conversation-like record with a two-variant internally tagged
// enumeration, a list of it, an untagged field, a named enumeration, an
// alias, a defaulted field and a free-form Value.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/record.hpp"

namespace qavo::demo {

enum class Mood { Calm, Busy, Away };
constexpr std::array<std::string_view, 3> json_names(Mood) { return {"calm", "busy", "away"}; }

struct Say {
  std::string text;
};
// Untagged: a plain text or a list of Say parts.
using Content = std::variant<std::string, std::vector<Say>>;
struct Call {
  std::string id;
  json::Value input;
  std::optional<Content> output;
  std::optional<bool> is_error;
};
using Part = std::variant<Say, Call>;
inline constexpr std::string_view kPartTags[] = {"say", "call"};
inline constexpr json::TagSpec kPartTag{"type", "internally tagged enum Part", kPartTags};

struct Note {
  std::string role;
  std::vector<Part> parts;
  std::optional<std::string> comment;  // the key is left out when absent
  json::Value meta;
  std::uint32_t count = 3;
  Mood mood = Mood::Calm;  // also read under the alias "state"
};

json::Status read_json(json::In in, Say& s) {
  return json::RecordReader(in, "struct variant Part::Say").required("text", s.text).read();
}
json::Status read_json(json::In in, Content& c) { return json::read_untagged(in, "Content", c); }
json::Status read_json(json::In in, Call& c) {
  return json::RecordReader(in, "struct variant Part::Call")
      .required("id", c.id)
      .required("input", c.input)
      .optional("output", c.output)
      .optional("is_error", c.is_error)
      .read();
}
json::Status read_json(json::In in, Part& p) { return json::read_variant(in, kPartTag, p); }
json::Status read_json(json::In in, Note& n) {
  return json::RecordReader(in, "struct Note")
      .required("role", n.role)
      .required("parts", n.parts)
      .optional("comment", n.comment)
      .required("meta", n.meta)
      .defaulted("count", n.count)
      .defaulted({"mood", "state"}, n.mood)
      .read();
}

void to_json(json::Ordered& j, const Say& s) { json::ObjectWriter(j).field("text", s.text); }
void to_json(json::Ordered& j, const Content& c) {
  std::visit([&](const auto& v) { j = v; }, c);
}
void to_json(json::Ordered& j, const Call& c) {
  json::ObjectWriter(j)
      .field("id", c.id)
      .field("input", c.input)
      .field_if_present("output", c.output)
      .field("is_error", c.is_error);
}
void to_json(json::Ordered& j, const Part& p) { json::write_variant(j, kPartTag, p); }
void to_json(json::Ordered& j, const Note& n) {
  json::ObjectWriter(j)
      .field("role", n.role)
      .field("parts", n.parts)
      .field_if_present("comment", n.comment)
      .field("meta", n.meta)
      .field("count", n.count)
      .field("mood", n.mood);
}

namespace {

std::string read_error(std::string_view text) {
  auto r = json::from_text<Note>(text);
  return r ? "(read)" : r.error().to_string();
}

TEST(JsonRecord, RoundTripsInDeclarationOrder) {
  struct Case {
    const char* text;
    const char* written;
  };
  const Case cases[] = {
      // Defaults kept, the optional comment left out.
      {R"({"role":"user","parts":[{"type":"say","text":"hi"}],"meta":null})",
       R"({"role":"user","parts":[{"type":"say","text":"hi"}],"meta":null,"count":3,"mood":"calm"})"},
      // Any key order, unknown keys skipped, the free-form value in byte order,
      // the externally tagged form of an enumeration.
      {R"({"zzz":[1,{"a":2}],"meta":{"b":1,"a":[true,false]},"parts":[],"role":"r","mood":{"busy":null}})",
       R"({"role":"r","parts":[],"meta":{"a":[true,false],"b":1},"count":3,"mood":"busy"})"},
      // Tag after the fields, the alias, null for an optional written back as
      // null, an empty comment kept, the largest u32.
      {R"({"role":"a","parts":[{"text":"a","type":"say"},{"type":"call","id":"c1","input":"raw","is_error":null}],)"
       R"("meta":1.0,"comment":"","state":"away","count":4294967295})",
       R"({"role":"a","parts":[{"type":"say","text":"a"},{"type":"call","id":"c1","input":"raw","is_error":null}],)"
       R"("comment":"","meta":1.0,"count":4294967295,"mood":"away"})"},
      // Both forms of the untagged output; a tool input of any JSON type.
      {R"({"role":"a","parts":[{"type":"call","id":"1","input":[3],"output":"done","is_error":false},)"
       R"({"type":"call","id":"2","input":{},"output":[{"text":"x"}]}],"meta":{}})",
       R"({"role":"a","parts":[{"type":"call","id":"1","input":[3],"output":"done","is_error":false},)"
       R"({"type":"call","id":"2","input":{},"output":[{"text":"x"}],"is_error":null}],"meta":{},"count":3,"mood":"calm"})"},
      // Records and tagged variants as arrays of their field values.
      {R"(["u",[["say","x"],["call","c",{"k":1},"out",true]],null,[],1,"busy"])",
       R"({"role":"u","parts":[{"type":"say","text":"x"},{"type":"call","id":"c","input":{"k":1},"output":"out",)"
       R"("is_error":true}],"meta":[],"count":1,"mood":"busy"})"},
      // Escapes decoded; non-ASCII written as UTF-8, control characters escaped.
      {R"({"role":"\u00e9\ud83d\ude00\n\u0001","parts":[],"meta":"\/"})",
       "{\"role\":\"\xC3\xA9\xF0\x9F\x98\x80\\n\\u0001\",\"parts\":[],\"meta\":\"/"
       "\",\"count\":3,\"mood\":\"calm\"}"},
  };
  for (const auto& c : cases) {
    auto note = json::from_text<Note>(c.text);
    ASSERT_TRUE(note) << c.text << "\n" << note.error().to_string();
    const std::string written = json::dump(*note);
    EXPECT_EQ(written, c.written) << c.text;
    // Reading the written text, or the same document as a Value, gives the same record.
    auto again = json::from_text<Note>(written);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(json::dump(*again), written);
    auto from_value = json::from_value<Note>(json::parse(written).value());
    ASSERT_TRUE(from_value) << from_value.error().to_string();
    EXPECT_EQ(json::dump(*from_value), written);
  }
}

TEST(JsonRecord, FieldsAreSetAsDeclared) {
  auto note = json::from_text<Note>(
      R"({"role":"u","parts":[["call","c",null,null,null]],"meta":{"x":1},"comment":null})");
  ASSERT_TRUE(note) << note.error().to_string();
  EXPECT_FALSE(note->comment.has_value());  // null reads as absent
  EXPECT_EQ(note->count, 3u);               // a defaulted field keeps its default
  ASSERT_EQ(note->parts.size(), 1u);
  const auto& call = std::get<Call>(note->parts[0]);
  EXPECT_TRUE(call.input.is_null());  // a required free-form value may be null
  EXPECT_FALSE(call.output.has_value());
  EXPECT_EQ(note->meta, json::Value({{"x", 1}}));
}

// Each message template, placed after the bytes consumed when the fault was
// seen: a scalar after its last byte, a mismatched container before its
// bracket, a missing field at the closing brace, a repeated key after it.
TEST(JsonRecord, RejectsTextWithTheConventionalMessages) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"role":"user"})", "missing field `parts` at line 1 column 15"},
      {R"({"role":"u","parts":[]})", "missing field `meta` at line 1 column 23"},
      {R"({"role":"user","role":"x","parts":[],"meta":1})", "duplicate field `role` at line 1 column 21"},
      {R"({"role":"user","role" :"x"})", "duplicate field `role` at line 1 column 22"},
      {R"({"role":"u","parts":[],"meta":1,"mood":"busy","state":"calm"})",
       "duplicate field `mood` at line 1 column 53"},
      {R"({"role":5,"parts":[],"meta":1})",
       "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"role":null,"parts":[],"meta":1})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"role":"u","parts":{},"meta":1})", "invalid type: map, expected a sequence at line 1 column 20"},
      {R"({"role":"u","parts":"x","meta":1})",
       R"(invalid type: string "x", expected a sequence at line 1 column 23)"},
      {R"({"role":"u","parts":[],"meta":1,"count":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 42"},
      {R"({"role":"u","parts":[],"meta":1,"count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
      {R"({"role":"u","parts":[],"meta":1,"count":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 43"},
      {R"({"role":"u","parts":[],"meta":1,"count":true})",
       "invalid type: boolean `true`, expected u32 at line 1 column 44"},
      {R"({"role":"u","parts":[],"meta":1,"mood":"Calm"})",
       "unknown variant `Calm`, expected one of `calm`, `busy`, `away` at line 1 column 45"},
      {R"({"role":"u","parts":[],"meta":1,"mood":3})",
       "invalid type: integer `3`, expected string or map at line 1 column 40"},
      // Tags: unknown, missing, repeated, not a string; a part that is no object.
      {R"({"role":"u","parts":[{"type":"shout"}],"meta":1})",
       "unknown variant `shout`, expected `say` or `call` at line 1 column 36"},
      {R"({"role":"u","parts":[{"text":"x"}],"meta":1})", "missing field `type` at line 1 column 33"},
      {R"({"role":"u","parts":[{"type":"say","type":"say"}],"meta":1})",
       "duplicate field `type` at line 1 column 41"},
      {R"({"role":"u","parts":[{"type":1}],"meta":1})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 30"},
      {R"({"role":"u","parts":["x"],"meta":1})",
       R"(invalid type: string "x", expected internally tagged enum Part at line 1 column 24)"},
      {R"({"role":"u","parts":[[]],"meta":1})", "missing field `type` at line 1 column 23"},
      // A variant's fields are read after its object: their faults are placed
      // where the list holding the part stops, after "]" or after ", ".
      {R"({"role":"u","parts":[{"type":"say"}],"meta":1})", "missing field `text` at line 1 column 36"},
      {R"({"role":"u","parts":[{"type":"say"}, {"type":"say","text":"x"}],"meta":1})",
       "missing field `text` at line 1 column 37"},
      {R"({"role":"u","parts":[{"type":"say","text":1}],"meta":1})",
       "invalid type: integer `1`, expected a string at line 1 column 45"},
      {R"({"role":"u","parts":[{"type":"say","text":"a","text":"b"}],"meta":1})",
       "duplicate field `text` at line 1 column 58"},
      {R"({"role":"u","parts":[{"type":"call","id":"1","input":{},"output":5}],"meta":1})",
       "data did not match any variant of untagged enum Content at line 1 column 68"},
      {R"({"role":"u","parts":[["say"]],"meta":1})",
       "invalid length 0, expected struct variant Part::Say with 1 element at line 1 column 29"},
      {R"({"role":"u","parts":[["say","a","b"]],"meta":1})",
       "invalid length 2, expected 1 element in sequence at line 1 column 37"},
      // The record itself: wrong type, arrays too short and too long.
      {R"("x")", R"(invalid type: string "x", expected struct Note at line 1 column 3)"},
      {"7", "invalid type: integer `7`, expected struct Note at line 1 column 1"},
      {R"(["u"])", "invalid length 1, expected struct Note with 6 elements at line 1 column 5"},
      {R"(["u",[],null,{},7,"busy",1])", "trailing characters at line 1 column 26"},
      // Places across lines count bytes from the start of the line.
      {"{\n  \"role\": \"u\",\n  \"parts\": 5\n}",
       "invalid type: integer `5`, expected a sequence at line 3 column 12"},
      {"{\r\n\"role\":\"\xC3\xA9\"}", "missing field `parts` at line 2 column 12"},
      // Syntax errors come before any record rule.
      {R"({"role":"u",)", "EOF while parsing a value at line 1 column 12"},
      {R"({"role":"u","role":"u")", "EOF while parsing an object at line 1 column 22"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

// The same rules without places when the record is read from a Value.
TEST(JsonRecord, RejectsValuesWithoutPlaces) {
  struct Case {
    const char* text;  // parsed as a free-form Value first
    const char* error;
  };
  const Case cases[] = {
      {R"({"role":"user"})", "missing field `parts`"},
      {R"({"role":5,"parts":[],"meta":1})", "invalid type: integer `5`, expected a string"},
      {R"({"role":"u","parts":[{"type":"Say"}],"meta":1})",
       "unknown variant `Say`, expected `say` or `call`"},
      {R"({"role":"u","parts":[{"type":"say"}],"meta":1})", "missing field `text`"},
      {R"({"role":"u","parts":[],"meta":1,"mood":{"busy":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"role":"u","parts":[],"meta":1,"mood":{}})", "invalid value: map, expected map with a single key"},
      {R"(["u",[],null,{},7,"busy",1])", "invalid length 7, expected fewer elements in array"},
      {R"(["u",[],null])", "invalid length 3, expected struct Note with 6 elements"},
      {"[]", "invalid length 0, expected struct Note with 6 elements"},
      {"true", "invalid type: boolean `true`, expected struct Note"},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.text);
    ASSERT_TRUE(value) << c.text;
    auto r = json::from_value<Note>(*value);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    EXPECT_FALSE(r.error().has_position());
  }
}

// A tagged value read on its own has no container to place the faults of
// its fields, so they stay without a place even from text.
TEST(JsonRecord, TaggedFieldFaultsAreUnplacedAtTopLevel) {
  auto r = json::from_text<Part>(R"({"type":"say"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "missing field `text`");
  auto tag = json::from_text<Part>(R"({"text":"x"})");
  ASSERT_FALSE(tag);
  EXPECT_EQ(tag.error().to_string(), "missing field `type` at line 1 column 12");
}

TEST(JsonRecord, FreeFormKeysInByteOrderRecordKeysInDeclarationOrder) {
  Note note;
  note.role = "r";
  note.meta = json::Value::object();
  for (const char* key : {"zeta", "\xC3\xA9", "Alpha", "beta"}) note.meta[key] = 1;
  note.parts.push_back(Call{"c", json::Value{{"b", 1}, {"a", 2}}, std::nullopt, true});
  EXPECT_EQ(json::dump(note),
            "{\"role\":\"r\",\"parts\":[{\"type\":\"call\",\"id\":\"c\",\"input\":{\"a\":2,\"b\":1},"
            "\"is_error\":true}],\"meta\":{\"Alpha\":1,\"beta\":1,\"zeta\":1,\"\xC3\xA9\":1},"
            "\"count\":3,\"mood\":\"calm\"}");
  // Turned into a free-form value first, every object comes out in byte order.
  EXPECT_EQ(json::dump(json::to_value(note)),
            "{\"count\":3,\"meta\":{\"Alpha\":1,\"beta\":1,\"zeta\":1,\"\xC3\xA9\":1},\"mood\":\"calm\","
            "\"parts\":[{\"id\":\"c\",\"input\":{\"a\":2,\"b\":1},\"is_error\":true,\"type\":\"call\"}],"
            "\"role\":\"r\"}");
}

TEST(JsonRecord, PrettyPrintsWithTwoSpaces) {
  Note note;
  note.role = "user";
  note.parts.push_back(Say{"hi"});
  note.meta = {{"b", json::Value::object()}, {"a", json::Value::array()}};
  EXPECT_EQ(json::pretty(note),
            "{\n"
            "  \"role\": \"user\",\n"
            "  \"parts\": [\n"
            "    {\n"
            "      \"type\": \"say\",\n"
            "      \"text\": \"hi\"\n"
            "    }\n"
            "  ],\n"
            "  \"meta\": {\n"
            "    \"a\": [],\n"
            "    \"b\": {}\n"
            "  },\n"
            "  \"count\": 3,\n"
            "  \"mood\": \"calm\"\n"
            "}");
}

// Maps, sets, custom fields, the path and float readers.
struct Settings {
  std::map<std::string, std::uint64_t> limits;
  std::map<Mood, std::string> by_mood;
  std::set<Mood> moods;
  std::filesystem::path dir;
  float weight = 0.5f;
  std::vector<std::string> args;  // lenient: a list that fails to read is empty
};

json::Status read_json(json::In in, Settings& s) {
  return json::RecordReader(in, "struct Settings")
      .defaulted("limits", s.limits)
      .defaulted("byMood", s.by_mood)
      .defaulted("moods", s.moods)
      .defaulted("dir", s.dir)
      .defaulted("weight", s.weight)
      .custom("args", json::Presence::optional,
              [&](json::In v) {
                if (!json::attempt(v, s.args)) s.args.clear();
                return json::Status{};
              })
      .read();
}

TEST(JsonRecord, ContainersAndCustomFields) {
  auto s = json::from_text<Settings>(
      R"({"limits":{"a":1,"a":2,"b":3},"byMood":{"busy":"x"},"moods":["away","calm","away"],"dir":"/t",)"
      R"("weight":1e300,"args":["a",1]})");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->limits, (std::map<std::string, std::uint64_t>{{"a", 2}, {"b", 3}}));  // the last repeat wins
  EXPECT_EQ(s->by_mood.at(Mood::Busy), "x");
  EXPECT_EQ(s->moods, (std::set<Mood>{Mood::Calm, Mood::Away}));
  EXPECT_EQ(s->dir, std::filesystem::path("/t"));
  EXPECT_TRUE(std::isinf(s->weight));  // beyond float's range
  EXPECT_TRUE(s->args.empty());

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"byMood":{"sad":"x"}})",
       "unknown variant `sad`, expected one of `calm`, `busy`, `away` at line 1 column 16"},
      {R"({"limits":{"a":-1}})", "invalid value: integer `-1`, expected u64 at line 1 column 17"},
      {R"({"limits":[]})", "invalid type: sequence, expected a map at line 1 column 10"},
      {R"({"dir":1})", "invalid type: integer `1`, expected path string at line 1 column 8"},
      {R"({"weight":"1"})", R"(invalid type: string "1", expected f32 at line 1 column 13)"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<Settings>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

TEST(JsonRecord, WritesFloatsWidenedAndNonFiniteAsNull) {
  struct Weights {
    float f;
    double d;
    std::optional<float> o;
  };
  struct Case {
    Weights w;
    const char* written;
  };
  const Case cases[] = {
      {{0.8f, 0.8, 0.5f}, R"({"f":0.800000011920929,"d":0.8,"o":0.5})"},
      {{0.7f, 1.0, std::nullopt}, R"({"f":0.699999988079071,"d":1.0,"o":null})"},
      {{NAN, INFINITY, -INFINITY}, R"({"f":null,"d":null,"o":null})"},
  };
  for (const auto& c : cases) {
    json::Ordered j;
    json::ObjectWriter(j).field("f", c.w.f).field("d", c.w.d).field("o", c.w.o);
    EXPECT_EQ(json::dump(j), c.written);
  }
}

}  // namespace
}  // namespace qavo::demo
