#pragma once

#include <cstddef>
#include <forward_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}  // namespace re2

// The realm list of a rule's matcher `_realm=~"..."`: realm names joined by
// "|", each escaped as a regular-expression literal inside a double-quoted
// string, and read back the same way.
namespace tarnvik::realm_list {

// Finds the realm list text in rule expressions. A merge or a diff makes
// one and reads every rule with it. Making one compiles the pattern; should
// that fail (it is fixed, so it does not), the process ends with "Failed to
// parse regex: " and the engine's text.
class RealmReader {
 public:
  RealmReader();
  ~RealmReader();
  RealmReader(const RealmReader&) = delete;
  RealmReader& operator=(const RealmReader&) = delete;

  // What stands between the double quotes of the first `_realm=~"..."` (or
  // `_realm="..."`) matcher of `expr`, escapes kept, as a view into `expr`;
  // absent without one. The text ends at the first double quote that no
  // backslash escapes, and neither crosses a line break.
  std::optional<std::string_view> realms_of(std::string_view expr) const;

 private:
  std::unique_ptr<const re2::RE2> pattern_;
};

// The names joined by "|": in each name the regular-expression
// metacharacters \ . + * ? ( ) | [ ] { } ^ $ get a backslash, then every
// backslash and double quote gets one more for the double-quoted string.
std::string join(std::span<const std::string> realms);
std::string join(std::span<const std::string_view> realms);

// A name that cannot be written, and why.
struct Fault {
  std::string_view realm;
  std::string_view reason;
};

// The first name of `realms` that cannot be written.
std::optional<Fault> first_unwritable(std::span<const std::string> realms);
std::optional<Fault> first_unwritable(std::span<const std::string_view> realms);

// Appends the realm filter of `realms` to `out`: `_realm=~"`, the names
// joined as by join(), `"`. Each name is checked, escaped and appended in
// one pass over it. On the first name that cannot be written (as
// first_unwritable() finds it) `out` is left as it was and that name's
// fault returned.
std::optional<Fault> append_filter(std::string& out,
                                   std::span<const std::string_view> realms);
std::optional<Fault> append_filter(std::string& out,
                                   std::span<const std::string> realms);

// Realm names in the order first seen, each once. Names given as views
// must outlive the set.
class RealmSet {
 public:
  void insert(std::string_view realm) {
    if (members_.insert(realm).second) {
      order_.push_back(realm);
    }
  }
  // Inserts every non-empty name of a realm list as the matcher holds it:
  // the names between unescaped "|", each with its escapes undone.
  void insert_pieces(std::string_view list);
  // Keeps `realm` out of the set from now on.
  void exclude(std::string_view realm) { members_.insert(realm); }
  bool empty() const { return order_.empty(); }
  const std::vector<std::string_view>& members() const { return order_; }
  // The members joined as by join().
  std::string joined() const { return join(order_); }

 private:
  void insert_escaped_pieces(std::string_view regex);

  std::vector<std::string_view> order_;
  std::unordered_set<std::string_view> members_;
  // Unescaped names; never move. A list allocates nothing until used.
  std::forward_list<std::string> owned_;
};

}  // namespace tarnvik::realm_list
