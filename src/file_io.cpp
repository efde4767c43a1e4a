#include "file_io.hpp"

namespace tarnvik::file_io {

Result<std::pair<types::AlertsYaml, types::Stamp>> read_current_config(
    const std::string&) {
  return fail("not implemented");
}
Result<std::string> write_new_config(const std::string&,
                                     const types::AlertsYaml&,
                                     const std::string&) {
  return fail("not implemented");
}
Result<void> backup_file(const std::string&, const std::string&,
                         const std::string&) {
  return fail("not implemented");
}
Result<void> replace_old_config(const std::string&, const std::string&) {
  return fail("not implemented");
}

}  // namespace tarnvik::file_io
