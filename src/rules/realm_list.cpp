#include "rules/realm_list.hpp"

#include <re2/re2.h>

#include <array>

#include "util/error.hpp"

namespace tarnvik::realm_list {
namespace {

// The realm list ends at the first unescaped double quote after the opening
// one: a greedy ".*" would run on into later quoted matchers of the same
// line (`{_realm=~"a", job="node"}`) and merge their text into the realms.
// A backslash takes the next character with it, so `\"` stays inside.
constexpr std::string_view kRealmPattern =
    R"re(_realm=~?"((?:[^"\\\n]|\\[^\n])*)")re";

// The characters Go's regexp.QuoteMeta escapes; MetricsQL reads its
// regular expressions with Go's syntax.
constexpr std::string_view kRegexMeta = R"(\.+*?()|[]{}^$)";

bool is_regex_meta(char c) {
  return kRegexMeta.find(c) != std::string_view::npos;
}

// Per byte: whether the matcher escapes it, and whether it may make a name
// unwritable. A table, as every realm of every rule goes through both.
constexpr unsigned char kEscapedByte = 1;
constexpr unsigned char kSuspectByte = 2;
constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> table{};
  for (char c : kRegexMeta) {
    table[static_cast<unsigned char>(c)] |= kEscapedByte;
  }
  table[static_cast<unsigned char>('"')] |= kEscapedByte;
  for (char c : {'\n', '\0', '\\'}) {
    table[static_cast<unsigned char>(c)] |= kSuspectByte;
  }
  return table;
}();

bool has_byte_of(std::string_view text, unsigned char byte_class) {
  for (char c : text) {
    if ((kByteClass[static_cast<unsigned char>(c)] & byte_class) != 0) {
      return true;
    }
  }
  return false;
}

// Appends `realm` as it stands inside the matcher's double-quoted string:
// regex metacharacters escaped with a backslash, then every backslash and
// double quote escaped for the string. Letters, digits, "-" and "_" stay.
void append_escaped_realm(std::string& out, std::string_view realm) {
  if (!has_byte_of(realm, kEscapedByte)) {
    out.append(realm);  // The common case: nothing to escape.
    return;
  }
  for (char c : realm) {
    if (c == '\\') {
      out += R"(\\\\)";
    } else if (is_regex_meta(c)) {
      out += R"(\\)";
      out += c;
    } else if (c == '"') {
      out += R"(\")";
    } else {
      out += c;
    }
  }
}

// The names, each escaped, joined by "|".
template <typename Realm>
std::string join_escaped(std::span<const Realm> realms) {
  std::string text;
  // Exact for names without escapes, so a long list grows only once.
  std::size_t size = realms.size();
  for (const Realm& realm : realms) {
    size += std::string_view(realm).size();
  }
  text.reserve(size);
  for (std::size_t i = 0; i < realms.size(); ++i) {
    if (i > 0) {
      text += '|';
    }
    append_escaped_realm(text, realms[i]);
  }
  return text;
}

// The double-quoted string's escapes undone: "\\" and "\"" give one
// character; any other escape (never written here) stays as it is.
std::string unescape_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() &&
        (text[i + 1] == '\\' || text[i + 1] == '"')) {
      ++i;
    }
    out += text[i];
  }
  return out;
}

// Why `realm` cannot be written into a rule, or absent when it can: a line
// feed would end the matcher's line and a NUL the text; a backslash before
// "n" turns into a line break in the rule file.
std::optional<std::string_view> unwritable(std::string_view realm) {
  if (!has_byte_of(realm, kSuspectByte)) {
    return std::nullopt;
  }
  if (realm.find('\n') != std::string_view::npos) {
    return "holds a line break";
  }
  if (realm.find('\0') != std::string_view::npos) {
    return "holds a NUL";
  }
  if (realm.find("\\n") != std::string_view::npos) {
    return "holds a backslash before \"n\", which the rule file turns into a "
           "line break";
  }
  return std::nullopt;
}

// Calls `visit` with each non-empty piece of `list` between "|", in order,
// with no escape undone.
template <typename Visit>
void for_each_piece(std::string_view list, const Visit& visit) {
  std::size_t from = 0;
  while (from <= list.size()) {
    std::size_t bar = list.find('|', from);
    if (bar == std::string_view::npos) {
      bar = list.size();
    }
    if (bar > from) {
      visit(list.substr(from, bar - from));
    }
    from = bar + 1;
  }
}

// The classes of all bytes of `text`, or-ed together.
unsigned char classes_of(std::string_view text) {
  unsigned char classes = 0;
  for (char c : text) {
    classes |= kByteClass[static_cast<unsigned char>(c)];
  }
  return classes;
}

template <typename Realms>
std::optional<Fault> first_unwritable_of(const Realms& realms) {
  for (std::string_view realm : realms) {
    if (std::optional<std::string_view> why = unwritable(realm)) {
      return Fault{realm, *why};
    }
  }
  return std::nullopt;
}

template <typename Realm>
std::optional<Fault> append_filter_of(std::string& out,
                                      std::span<const Realm> realms) {
  constexpr std::string_view kOpening = "_realm=~\"";
  const std::size_t start = out.size();
  out.append(kOpening);
  for (std::size_t i = 0; i < realms.size(); ++i) {
    std::string_view realm(realms[i]);
    unsigned char classes = classes_of(realm);
    if ((classes & kSuspectByte) != 0) {
      if (std::optional<std::string_view> why = unwritable(realm)) {
        out.resize(start);
        return Fault{realm, *why};
      }
    }
    if (i > 0) {
      out += '|';
    }
    if ((classes & kEscapedByte) != 0) {
      append_escaped_realm(out, realm);
    } else {
      out.append(realm);
    }
  }
  out += '"';
  return std::nullopt;
}

}  // namespace

RealmReader::RealmReader()
    : pattern_(std::make_unique<re2::RE2>(kRealmPattern)) {
  if (!pattern_->ok()) {
    fatal("Failed to parse regex: " + pattern_->error());
  }
}

RealmReader::~RealmReader() = default;

std::optional<std::string_view> RealmReader::realms_of(
    std::string_view expr) const {
  re2::StringPiece realms;
  if (!RE2::PartialMatch(expr, *pattern_, &realms)) {
    return std::nullopt;
  }
  return std::string_view(realms.data(), realms.size());
}

std::string join(std::span<const std::string> realms) {
  return join_escaped(realms);
}

std::string join(std::span<const std::string_view> realms) {
  return join_escaped(realms);
}

std::optional<Fault> first_unwritable(std::span<const std::string> realms) {
  return first_unwritable_of(realms);
}

std::optional<Fault> first_unwritable(
    std::span<const std::string_view> realms) {
  return first_unwritable_of(realms);
}

std::optional<Fault> append_filter(std::string& out,
                                   std::span<const std::string_view> realms) {
  return append_filter_of(out, realms);
}

std::optional<Fault> append_filter(std::string& out,
                                   std::span<const std::string> realms) {
  return append_filter_of(out, realms);
}

// A list without a backslash (every list of ordinary names) is split in
// place.
void RealmSet::insert_pieces(std::string_view list) {
  if (list.find('\\') != std::string_view::npos) {
    insert_escaped_pieces(unescape_string(list));
    return;
  }
  for_each_piece(list, [this](std::string_view realm) { insert(realm); });
}

// `regex` is the list with the string's escapes undone: "\" takes the next
// character literally, "|" separates names.
void RealmSet::insert_escaped_pieces(std::string_view regex) {
  std::string piece;
  auto flush = [&] {
    if (!piece.empty()) {
      insert(owned_.emplace_front(std::move(piece)));
      piece.clear();
    }
  };
  for (std::size_t i = 0; i < regex.size(); ++i) {
    char c = regex[i];
    if (c == '\\' && i + 1 < regex.size()) {
      char next = regex[++i];
      if (!is_regex_meta(next)) {
        piece += c;  // Not an escape of ours: kept as written.
      }
      piece += next;
    } else if (c == '|') {
      flush();
    } else {
      piece += c;
    }
  }
  flush();
}

}  // namespace tarnvik::realm_list
