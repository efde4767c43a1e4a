// The least a run's own work can cost with the tool's libraries, on the
// same bytes: decode the answer with simdjson On-Demand into plain strings,
// read the rule file with libyaml's event parser into plain strings, and
// emit the body with libyaml's emitter into a file.
//
//   tarnvik_floor full ANSWER OUT           body made of the definitions
//   tarnvik_floor update ANSWER ALERTS OUT  the rule file's body again

#include <simdjson.h>
#include <yaml.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace od = simdjson::ondemand;

// Owns its texts because On-Demand's string views point into buffers that die with the parser in
// decode_answer.
struct Record {
  std::int64_t alert_id = 0;
  std::string name, title, expr, summary, description;
  std::vector<std::string> realms;
};

// Reads the members in one forward pass, in whatever order they come. simdjson's get returns an
// error code, so a true condition here means failure, and the record may then be half filled.
bool decode_record(od::object object, Record& record) {
  for (auto member : object) {
    od::field field;
    std::string_view key;
    if (std::move(member).get(field) || field.unescaped_key().get(key)) {
      return false;
    }
    if (key == "alert_id") {
      if (field.value().get_int64().get(record.alert_id)) {
        return false;
      }
    } else if (key == "realms") {
      od::array realms;
      if (field.value().get_array().get(realms)) {
        return false;
      }
      for (auto realm : realms) {
        std::string_view text;
        if (realm.get_string().get(text)) {
          return false;
        }
        record.realms.emplace_back(text);
      }
    } else {
      std::string_view text;
      if (field.value().get_string().get(text)) {
        return false;
      }
      // The last branch takes any other key as the description, so the input must hold no string
      // members beyond those named here.
      std::string* target = key == "name"      ? &record.name
                            : key == "title"   ? &record.title
                            : key == "expr"    ? &record.expr
                            : key == "summary" ? &record.summary
                                               : &record.description;
      target->assign(text);
    }
  }
  return true;
}

// Appends to records rather than replacing them, so decode_answer can gather several lists in one
// vector. After a failure the last entry may be incomplete.
bool decode_list(od::value value, std::vector<Record>& records) {
  od::array array;
  if (value.get_array().get(array)) {
    return false;
  }
  for (auto item : array) {
    od::object object;
    if (item.get_object().get(object) ||
        !decode_record(object, records.emplace_back())) {
      return false;
    }
  }
  return true;
}

// {"Ok":[...]} or {"Ok":[[...],[...]]}.
bool decode_answer(const char* path, bool changes,
                   std::vector<Record>& records) {
  // simdjson reads in blocks past the end of the text and needs the padding this type adds. text
  // and parser must both outlive document, which refers to them.
  simdjson::padded_string text;
  if (simdjson::padded_string::load(path).get(text)) {
    return false;
  }
  od::parser parser;
  od::document document;
  od::value ok;
  if (parser.iterate(text).get(document) || document["Ok"].get(ok)) {
    return false;
  }
  if (!changes) {
    return decode_list(ok, records);
  }
  od::array lists;
  if (ok.get_array().get(lists)) {
    return false;
  }
  // Additions and removals land in the same vector, with nothing to mark which list a record came
  // from.
  for (auto list : lists) {
    od::value value;
    if (list.get(value) || !decode_list(value, records)) {
      return false;
    }
  }
  return true;
}

// One parser event: its kind, and for scalars the style and text.
struct Token {
  yaml_event_type_t type;
  // Stays YAML_ANY_SCALAR_STYLE for events that are not scalars.
  yaml_scalar_style_t style;
  // Set for a sequence start written in brackets, so that emit_tokens can write it the same way.
  bool flow;
  std::string text;
};

// Loads the whole file, then turns each libyaml event into a Token up to and including the stream
// end. Tags, anchors and comments are not kept. Returns false if the file cannot be opened or a
// parse step fails; tokens then holds the events read so far.
bool read_rule_file(const char* path, std::vector<Token>& tokens) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    return false;
  }
  std::string text;
  char buffer[1 << 16];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text.append(buffer, got);
  }
  std::fclose(file);
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  // The parser keeps a pointer to these bytes and copies nothing, so text must stay unchanged
  // until the parser is deleted.
  yaml_parser_set_input_string(
      &parser, reinterpret_cast<const unsigned char*>(text.data()),
      text.size());
  bool ok = true;
  for (bool done = false; ok && !done;) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) {
      ok = false;
      break;
    }
    Token token{event.type, YAML_ANY_SCALAR_STYLE, false, {}};
    if (event.type == YAML_SCALAR_EVENT) {
      token.style = event.data.scalar.style;
      // The event owns its text, which is freed below, so the token takes a copy. The explicit
      // length also keeps NUL bytes inside the text.
      token.text.assign(reinterpret_cast<char*>(event.data.scalar.value),
                        event.data.scalar.length);
    } else if (event.type == YAML_SEQUENCE_START_EVENT) {
      token.flow = event.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
    }
    // Must come before yaml_event_delete, which clears the event and its type with it.
    done = event.type == YAML_STREAM_END_EVENT;
    tokens.push_back(std::move(token));
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
  return ok;
}

// Turns calls into libyaml events and remembers whether one has failed. Calls must nest as YAML
// does: start, then balanced mappings and sequences, then end. It does not own the file, which
// must stay open as long as the emitter lives.
class Emitter {
 public:
  explicit Emitter(std::FILE* file) {
    yaml_emitter_initialize(&emitter_);
    yaml_emitter_set_output_file(&emitter_, file);
    yaml_emitter_set_unicode(&emitter_, 1);
    // A negative width means no limit, so long expressions are not folded over several lines; the
    // unicode flag above keeps non-ASCII letters unescaped.
    yaml_emitter_set_width(&emitter_, -1);
    yaml_emitter_set_indent(&emitter_, 2);
  }
  ~Emitter() { yaml_emitter_delete(&emitter_); }
  // A copy would share the emitter's buffers, and both destructors would free them.
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  bool ok() const { return ok_; }
  void start() {
    yaml_event_t event;
    yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
    emit(event);
    // The final 1 marks the document start as implicit, so no "---" line is written; end does the
    // same for the closing marker.
    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
    emit(event);
  }
  void end() {
    yaml_event_t event;
    yaml_document_end_event_initialize(&event, 1);
    emit(event);
    yaml_stream_end_event_initialize(&event);
    emit(event);
    ok_ = ok_ && yaml_emitter_flush(&emitter_) != 0;
  }
  // The style is a request: libyaml falls back to quotes where plain text would not read back
  // correctly. Both implicit flags are 1 because no tag is given, and the emitter rejects a scalar
  // with neither. The initializer copies the text and does not write to it, which is why the
  // const_cast does no harm.
  void scalar(std::string_view text, yaml_scalar_style_t style) {
    yaml_event_t event;
    yaml_scalar_event_initialize(
        &event, nullptr, nullptr,
        reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())),
        static_cast<int>(text.size()), 1, 1, style);
    emit(event);
  }
  // Text with a line feed becomes a literal block; for the rest libyaml picks the style, so a text
  // starting with '#' ends up quoted.
  void text(std::string_view value) {
    scalar(value, value.find('\n') != std::string_view::npos
                      ? YAML_LITERAL_SCALAR_STYLE
                      : YAML_ANY_SCALAR_STYLE);
  }
  void mapping_start() {
    yaml_event_t event;
    yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1,
                                        YAML_BLOCK_MAPPING_STYLE);
    emit(event);
  }
  void mapping_end() {
    yaml_event_t event;
    yaml_mapping_end_event_initialize(&event);
    emit(event);
  }
  void sequence_start(bool flow) {
    yaml_event_t event;
    yaml_sequence_start_event_initialize(
        &event, nullptr, nullptr, 1,
        flow ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE);
    emit(event);
  }
  void sequence_end() {
    yaml_event_t event;
    yaml_sequence_end_event_initialize(&event);
    emit(event);
  }

 private:
  // yaml_emitter_emit takes over the event, so callers do not delete it. After the first failure
  // nothing more is emitted, and ok_ stays false.
  void emit(yaml_event_t& event) {
    ok_ = ok_ && yaml_emitter_emit(&emitter_, &event) != 0;
  }
  yaml_emitter_t emitter_{};
  bool ok_ = true;
};

// Joins the realms into one matcher and puts it in place of each marker: realms a and b turn
// up{__FILTER__} into up{_realm=~"a|b"}. With no realms the matcher is _realm=~"".
std::string with_filter(const Record& record) {
  std::string filter = "_realm=~\"";
  for (std::size_t i = 0; i < record.realms.size(); ++i) {
    filter += i > 0 ? "|" : "";
    filter += record.realms[i];
  }
  filter += '"';
  std::string expr = record.expr;
  // The search goes on after the inserted text, so a realm name containing the marker could not
  // cause endless replacement. The 10 below is the marker's length.
  for (std::size_t at = expr.find("__FILTER__"); at != std::string::npos;
       at = expr.find("__FILTER__", at + filter.size())) {
    expr.replace(at, 10, filter);
  }
  return expr;
}

// Inside a mapping, libyaml takes nodes by turns as key and value, so each key must be followed by
// exactly one value or one complete collection. The id and title are decoded but not written.
void emit_definitions(Emitter& out, const std::vector<Record>& records) {
  out.start();
  out.mapping_start();
  out.scalar("groups", YAML_PLAIN_SCALAR_STYLE);
  out.sequence_start(false);
  out.mapping_start();
  out.scalar("name", YAML_PLAIN_SCALAR_STYLE);
  out.scalar("agent-metrics", YAML_PLAIN_SCALAR_STYLE);
  out.scalar("rules", YAML_PLAIN_SCALAR_STYLE);
  // With no records the list is opened in flow style and comes out as [].
  out.sequence_start(records.empty());
  for (const Record& record : records) {
    out.mapping_start();
    out.scalar("alert", YAML_PLAIN_SCALAR_STYLE);
    out.text(record.name);
    out.scalar("expr", YAML_PLAIN_SCALAR_STYLE);
    out.text(with_filter(record));
    if (record.name == "_AgentKilled") {
      out.scalar("for", YAML_PLAIN_SCALAR_STYLE);
      out.scalar("120s", YAML_PLAIN_SCALAR_STYLE);
    }
    out.scalar("annotations", YAML_PLAIN_SCALAR_STYLE);
    out.mapping_start();
    out.scalar("summary", YAML_PLAIN_SCALAR_STYLE);
    out.text(record.summary);
    out.scalar("description", YAML_PLAIN_SCALAR_STYLE);
    out.text(record.description);
    out.mapping_end();
    out.mapping_end();
  }
  out.sequence_end();
  out.mapping_end();
  out.sequence_end();
  out.mapping_end();
  out.end();
}

// Replays the parsed events in order, keeping scalar styles and bracketed sequences; mappings are
// written in block style whatever they were.
void emit_tokens(Emitter& out, const std::vector<Token>& tokens) {
  out.start();
  for (const Token& token : tokens) {
    switch (token.type) {
      case YAML_SCALAR_EVENT:
        out.scalar(token.text, token.style);
        break;
      case YAML_MAPPING_START_EVENT:
        out.mapping_start();
        break;
      case YAML_MAPPING_END_EVENT:
        out.mapping_end();
        break;
      case YAML_SEQUENCE_START_EVENT:
        out.sequence_start(token.flow);
        break;
      case YAML_SEQUENCE_END_EVENT:
        out.sequence_end();
        break;
      default:
        break;  // Stream and document events are the emitter's own.
    }
  }
  out.end();
}

// Writes the fixed header, then the body: from tokens if given, otherwise from records, which are
// ignored when tokens is set.
bool emit_file(const char* path, const std::vector<Record>& records,
               const std::vector<Token>* tokens) {
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) {
    return false;
  }
  std::fputs(
      "# last_update: 2024-05-01 12:05:00\n# !!! DO NOT CHANGE !!!\n"
      "# This file is Auto Generated.\n# !!! DO NOT CHANGE !!!\n",
      file);
  bool ok = false;
  {
    // The inner scope destroys the emitter before the file it writes to is closed; ok is read
    // while the emitter still exists.
    Emitter out(file);
    if (tokens != nullptr) {
      emit_tokens(out, *tokens);
    } else {
      emit_definitions(out, records);
    }
    ok = out.ok();
  }
  // fclose comes first so that the file is closed even after a failed emit. It also reports errors
  // from writing out the last buffered bytes.
  return std::fclose(file) == 0 && ok;
}

}  // namespace

// Exits with 0 on success, 1 if a step failed and 2 for wrong arguments.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  std::vector<Record> records;
  if (mode == "full" && argc == 4) {
    if (!decode_answer(argv[2], false, records) ||
        !emit_file(argv[3], records, nullptr)) {
      std::fputs("tarnvik_floor: failed\n", stderr);
      return 1;
    }
    return 0;
  }
  if (mode == "update" && argc == 5) {
    std::vector<Token> tokens;
    // Both inputs are read before the output is opened, so a failure there leaves an existing
    // output file untouched. The decoded records do not reach the output here; decoding them is
    // part of the work being measured.
    if (!decode_answer(argv[2], true, records) ||
        !read_rule_file(argv[3], tokens) ||
        !emit_file(argv[4], records, &tokens)) {
      std::fputs("tarnvik_floor: failed\n", stderr);
      return 1;
    }
    return 0;
  }
  std::fputs(
      "usage: tarnvik_floor full ANSWER OUT\n"
      "       tarnvik_floor update ANSWER ALERTS OUT\n",
      stderr);
  return 2;
}
