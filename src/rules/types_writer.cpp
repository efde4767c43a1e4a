#include <yaml.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rules/types.hpp"
#include "rules/types_quoting.hpp"
#include "rules/types_schema.hpp"
#include "util/utf8.hpp"

namespace tarnvik::types {
namespace {

struct EmitterDeleter {
  void operator()(yaml_emitter_t* emitter) const {
    yaml_emitter_delete(emitter);
    delete emitter;
  }
};
using EmitterPtr = std::unique_ptr<yaml_emitter_t, EmitterDeleter>;

// One `visit` per kind of value, each writing the pending key (the field
// being written, unless the value is a list entry) and then the value.
class Writer {
 public:
  using Outcome = bool;

  // `checked`: the model's texts are known to be UTF-8.
  Writer(const TextSink& sink, bool checked)
      : emitter_(new yaml_emitter_t{}), sink_(sink), checked_(checked) {}

  Result<void> write(const AlertsYaml& alerts) {
    if (yaml_emitter_initialize(emitter_.get()) == 0) {
      emitter_.reset();
      return fail("cannot initialise the YAML emitter");
    }
    yaml_emitter_set_output(emitter_.get(), &Writer::output, this);
    yaml_emitter_set_unicode(emitter_.get(), 1);
    yaml_emitter_set_width(emitter_.get(), -1);
    yaml_emitter_set_indent(emitter_.get(), 2);
    yaml_emitter_set_break(emitter_.get(), YAML_LN_BREAK);

    yaml_event_t event;
    bool ok = yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING) &&
              emit(event) &&
              yaml_document_start_event_initialize(&event, nullptr, nullptr,
                                                   nullptr, 1) &&
              emit(event) && visit(alerts) &&
              yaml_document_end_event_initialize(&event, 1) && emit(event) &&
              yaml_stream_end_event_initialize(&event) && emit(event) &&
              yaml_emitter_flush(emitter_.get());
    if (!ok) {
      return fail(bad_field_ ? "field " + std::string(*bad_field_) +
                                   " is not valid UTF-8"
                             : error_text());
    }
    // After a "|+" block libyaml closes the document with "...", although
    // nothing follows it; the body is written without end marker.
    constexpr std::string_view kEndMarker = "\n...\n";
    std::string_view tail(tail_.data(), tail_size_);
    if (tail.ends_with(kEndMarker)) {
      tail.remove_suffix(kEndMarker.size() - 1);
    }
    if (!tail.empty() && !sink_(tail)) {
      return fail("write error");
    }
    return {};
  }

  // The emitter's own check lets the bytes of a UTF-16 surrogate through,
  // which the reader then rejects: the writer checks every text itself,
  // unless the model's type says they were checked where they came in.
  bool visit(const std::string& value) {
    if (!checked_ && !utf8::valid(value)) {
      bad_field_ = field_;
      return false;
    }
    return pending_key() && scalar(value, text_style(value));
  }

  template <schema::Enum E>
  bool visit(const E& value) {
    return pending_key() && key(schema::spelling(value));
  }

  template <typename T>
  bool visit(const std::vector<T>& items) {
    if (!pending_key() || !sequence_start(items.empty())) {
      return false;
    }
    for (const T& item : items) {
      if (!visit(item)) {
        return false;
      }
    }
    return sequence_end();
  }

  // An absent value is left out, key and all.
  template <typename T>
  bool visit(const std::optional<T>& value) {
    return !value || visit(*value);
  }

  template <schema::Record R>
  bool visit(const R& record) {
    if (!pending_key() || !mapping_start()) {
      return false;
    }
    for (const auto& field : schema::fields_of<Writer, const R>()) {
      field_ = field.name;
      has_key_ = true;
      if (!field.visit(*this, record)) {
        return false;
      }
      has_key_ = false;  // Left set by an absent value.
    }
    return mapping_end();
  }

 private:
  std::string error_text() const {
    if (emitter_->error == YAML_MEMORY_ERROR) {
      return "out of memory while writing YAML";
    }
    if (emitter_->problem != nullptr) {
      return emitter_->problem;
    }
    return "the YAML writer rejected a text (is it valid UTF-8?)";
  }

  bool emit(yaml_event_t& event) {
    // The emitter takes ownership of the event, also on failure.
    return yaml_emitter_emit(emitter_.get(), &event) != 0;
  }

  // Every text here is a fixed name or one that visit() has checked:
  // libyaml's own check lets surrogates and code points past U+10FFFF by.
  bool scalar(std::string_view text, yaml_scalar_style_t style) {
    yaml_event_t event;
    return yaml_scalar_event_initialize(
               &event, nullptr, nullptr,
               reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())),
               static_cast<int>(text.size()), 1, 1, style) != 0 &&
           emit(event);
  }

  bool key(std::string_view name) {
    return scalar(name, YAML_PLAIN_SCALAR_STYLE);
  }

  // The key of the field being written, once; a list entry has none.
  bool pending_key() {
    if (!has_key_) {
      return true;
    }
    has_key_ = false;
    return key(field_);
  }

  bool mapping_start() {
    yaml_event_t event;
    return yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1,
                                               YAML_BLOCK_MAPPING_STYLE) != 0 &&
           emit(event);
  }

  bool mapping_end() {
    yaml_event_t event;
    return yaml_mapping_end_event_initialize(&event) != 0 && emit(event);
  }

  // An empty list has no block form, so it goes as "[]".
  bool sequence_start(bool empty) {
    yaml_event_t event;
    return yaml_sequence_start_event_initialize(
               &event, nullptr, nullptr, 1,
               empty ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE) !=
               0 &&
           emit(event);
  }

  bool sequence_end() {
    yaml_event_t event;
    return yaml_sequence_end_event_initialize(&event) != 0 && emit(event);
  }

  // The emitter's output, passed on as it comes except for its last few
  // bytes, which may turn out to be the end marker.
  static int output(void* data, unsigned char* buffer, size_t size) {
    Writer& writer = *static_cast<Writer*>(data);
    std::string_view piece(reinterpret_cast<const char*>(buffer), size);
    // Only a double-quoted text holds "%{" (see text_style); "\x7B" reads
    // back as the brace, and vmalert no longer sees a reference.
    std::string escaped;
    if (!piece.empty() &&
        (piece.find("%{") != std::string_view::npos ||
         (writer.last_byte_ == '%' && piece.front() == '{'))) {
      char before = writer.last_byte_;
      for (char c : piece) {
        escaped += before == '%' && c == '{' ? std::string_view("\\x7B")
                                             : std::string_view(&c, 1);
        before = c;
      }
    }
    if (!piece.empty()) {
      writer.last_byte_ = piece.back();
    }
    if (!escaped.empty()) {
      piece = escaped;
    }
    std::array<char, kTail>& tail = writer.tail_;
    if (piece.size() < kTail) {
      // Keep the last kTail bytes of what is held and what came.
      std::size_t total = writer.tail_size_ + piece.size();
      if (total > kTail) {
        std::size_t out = total - kTail;
        if (!writer.sink_(std::string_view(tail.data(), out))) {
          return 0;
        }
        std::memmove(tail.data(), tail.data() + out, writer.tail_size_ - out);
        writer.tail_size_ -= out;
      }
      std::memcpy(tail.data() + writer.tail_size_, piece.data(), piece.size());
      writer.tail_size_ += piece.size();
      return 1;
    }
    if (!writer.sink_(std::string_view(tail.data(), writer.tail_size_)) ||
        !writer.sink_(piece.substr(0, piece.size() - kTail))) {
      return 0;
    }
    std::memcpy(tail.data(), piece.data() + piece.size() - kTail, kTail);
    writer.tail_size_ = kTail;
    return 1;
  }

  static constexpr std::size_t kTail = 5;  // "\n...\n"

  EmitterPtr emitter_;
  const TextSink& sink_;
  bool checked_;
  std::array<char, kTail> tail_{};
  std::size_t tail_size_ = 0;
  std::string_view field_;  // The field being written.
  bool has_key_ = false;    // Whether its key is still to be written.
  std::optional<std::string_view> bad_field_;  // Whose text was refused.
  char last_byte_ = '\0';                      // Of the output so far.
};

}  // namespace

Result<void> write_yaml(const AlertsYaml& alerts, const TextSink& sink) {
  return Writer(sink, false).write(alerts);
}

Result<void> write_yaml(const utf8::Checked<AlertsYaml>& alerts,
                        const TextSink& sink) {
  return Writer(sink, true).write(*alerts);
}

}  // namespace tarnvik::types
