// The rule-file reader (stamp line and body) on any file text. Whatever it
// accepts, the writer writes, and the reader reads the written file back to
// the same stamp and the same model (with backslash-n pairs as line breaks,
// which the writer makes of them).

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "file_io.hpp"
#include "fuzz_util.hpp"
#include "model_compare.hpp"
#include "rules/types.hpp"
#include "rules/update_stamp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using tarnvik::fuzz::check;
  namespace file_io = tarnvik::file_io;
  namespace types = tarnvik::types;
  namespace update_stamp = tarnvik::update_stamp;
  const std::string& dir = tarnvik::fuzz::scratch_dir();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tarnvik::fuzz::write_whole(dir + "/alerts.yml", text);

  tarnvik::Result<std::pair<types::AlertsYaml, update_stamp::Stamp>> read =
      file_io::read_current_config(dir);
  if (!read) {
    check(!read.error().message().empty(), "an error without a message");
    return 0;
  }
  const auto& [model, stamp] = *read;
  const std::string stamp_text = update_stamp::format(stamp);
  tarnvik::Result<update_stamp::Stamp> stamp_again =
      update_stamp::parse(stamp_text);
  check(stamp_again.has_value() && *stamp_again == stamp,
        "a written stamp does not read back");

  tarnvik::Result<file_io::WrittenConfig> written =
      file_io::write_new_config(dir, model, stamp_text);
  check(written.has_value(), "an accepted model cannot be written");
  check(std::rename(written->path.c_str(), (dir + "/alerts.yml").c_str()) == 0,
        "cannot move the written file");
  tarnvik::Result<std::pair<types::AlertsYaml, update_stamp::Stamp>> back =
      file_io::read_current_config(dir);
  check(back.has_value(), "a written file does not read back");
  check(back->second == stamp, "the stamp changed on the way");
  check(back->first == tarnvik::fuzz::as_written(model),
        "the model changed on the way");
  check(written->rules == back->first,
        "the writer misreports what the file holds");
  return 0;
}
