#include "pelloran_api_jrpc/quorin_db_jrpc.hpp"

#include <simdjson.h>

#include <optional>
#include <string>

#include "pelloran_api_jrpc/answer.hpp"
#include "pelloran_api_jrpc/result_decode.hpp"
#include "util/json_quote.hpp"

namespace tarnvik::pelloran_api_jrpc::quorin_db_jrpc {
namespace {

// The fast path first; the strict walk only when it gives up.
template <typename T, typename Fast, typename Strict>
Result<T> decode_answer(std::string_view result_json, Fast fast,
                        Strict strict) {
  std::optional<Result<T>> answer = fast(result_json);
  if (answer) {
    return std::move(*answer);
  }
  return strict(result_json);
}

// One call. Usually the answer's checks and the fast path share one pass
// over the body, and `take_views` gets what the fast path read, as views
// into the body (and their own store). When that gives up, the
// body is checked and decoded in turn, which says what is wrong, and
// `take_records` gets the records; the fast decode has given up on that
// result already, so the strict walk reads it directly.
template <typename Views, typename FastValue, typename Strict,
          typename TakeViews, typename TakeRecords>
Result<void> fetch(const PelloranApiRpcClient& client, std::string_view method,
                   std::string_view params, FastValue fast_value, Strict strict,
                   TakeViews take_views, TakeRecords take_records) {
  Result<RawAnswer> sent = client.send(method, params);
  if (!sent) {
    return std::unexpected(std::move(sent).error());
  }
  std::optional<Result<Views>> answer;
  bool read = read_answer(sent->body, sent->request_id,
                          [&](simdjson::ondemand::value result) {
                            answer = fast_value(result);
                            return answer.has_value();
                          });
  if (read && answer) {
    if (!*answer) {
      return std::unexpected(std::move(*answer).error());
    }
    // The parser, as large as the answer, is gone by now: the views point
    // into the body and their own store only.
    take_views(**answer);
    return {};
  }
  answer.reset();
  Result<std::string> result =
      check_answer(std::move(sent->body), sent->request_id);
  if (!result) {
    return std::unexpected(std::move(result).error());
  }
  auto records = strict(*result);
  if (!records) {
    return std::unexpected(std::move(records).error());
  }
  take_records(std::move(*records));
  return {};
}

// "[<token>,<second>]", compact. Appended piece by piece: g++ 12 at -O3
// misreads `"[" + text` as an overlapping copy (-Wrestrict).
std::string params_json(const PelloranApiRpcClient& client,
                        std::string_view second) {
  std::string params = "[";
  json_quote::append_quoted(params, client.token(), json_quote::Form::json);
  params += ',';
  params += second;
  params += ']';
  return params;
}

}  // namespace

Result<void> read_alerts_and_groups(const PelloranApiRpcClient& client,
                                    const AlertsTake& take) {
  return fetch<AlertViews>(
      client, "get_alerts_and_groups", params_json(client, "null"),
      &fast_alerts_value, &strict_alerts_answer,
      [&take](const AlertViews& views) { take(views.records); },
      [&take](const std::vector<AlertGroups>& records) {
        take(quorin_db::data::views_of(records).records);
      });
}

Result<std::vector<AlertGroups>> get_alerts_and_groups(
    const PelloranApiRpcClient& client) {
  std::vector<AlertGroups> records;
  Result<void> read = read_alerts_and_groups(
      client, [&records](std::span<const AlertGroupsView> views) {
        records = quorin_db::data::owned(views);
      });
  if (!read) {
    return std::unexpected(std::move(read).error());
  }
  return records;
}

Result<AlertChanges> get_updated_alerts_and_groups(
    const PelloranApiRpcClient& client, const update_stamp::Stamp& update_at) {
  std::string params = params_json(
      client, json_quote::quoted(update_stamp::format(update_at, 'T'),
                                 json_quote::Form::json));
  AlertChanges changes;
  Result<void> read = fetch<ChangeViews>(
      client, "get_updated_alerts_and_groups", params, &fast_changes_value,
      &strict_changes_answer,
      [&changes](const ChangeViews& views) {
        changes = {quorin_db::data::owned(views.first.records),
                   quorin_db::data::owned(views.second.records)};
      },
      [&changes](AlertChanges records) { changes = std::move(records); });
  if (!read) {
    return std::unexpected(std::move(read).error());
  }
  return changes;
}

Result<std::vector<AlertGroups>> decode_alerts_result(
    std::string_view result_json) {
  return decode_answer<std::vector<AlertGroups>>(
      result_json, &fast_alerts_answer, &strict_alerts_answer);
}

Result<AlertChanges> decode_changes_result(std::string_view result_json) {
  return decode_answer<AlertChanges>(result_json, &fast_changes_answer,
                                     &strict_changes_answer);
}

}  // namespace tarnvik::pelloran_api_jrpc::quorin_db_jrpc
