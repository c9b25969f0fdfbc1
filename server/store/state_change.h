#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace netcheck::server {

// A school whose state turned from good to bad or back, as one outbox row
// keeps it and every target's message is made from it.
struct StateChange {
  std::int64_t schoolId = 0;
  std::string school;  // the latest spelling
  std::string schoolKey;
  std::string oldVerdict;  // empty: the school was not known good or bad before
  std::string newVerdict;
  std::string changedAt;  // RFC 3339 UTC
  int recentDays = 30;    // the window of the counts
  std::map<std::string, std::int64_t> recentVerdicts;  // records per verdict in the window
  std::string publicCarrier;                           // of the record that changed it
  std::vector<std::string> dnsCarriers;
  std::string probeNameserver;  // empty: the check program asked the system resolver
};

// The outbox's text of a change (JSON) and back; nullopt for text that is
// not one.
std::string encodeStateChange(const StateChange& change);
std::optional<StateChange> decodeStateChange(const std::string& text);

// What a verdict says of a school for its notifications: "good" (一致),
// "bad" (跨运营商, 虚假地址, 探测失败), or "" (无法判断 says neither).
std::string healthOf(const std::string& verdict);

// The notify columns' values a record with `verdict` brings (bound as
// kNotifyColumns, in that order).
struct NotifyState {
  std::string verdict;  // the verdict when good or bad, else ""
  std::string health;
  std::string toldHealth;  // for a new school: "good" when first seen good
  std::string toldVerdict;
};
NotifyState notifyStateOf(const std::string& verdict);

// A school waiting to be told, and what its records say, as the backends
// read them to make the notification.
struct SchoolToTell {
  std::int64_t id = 0;
  std::string school;
  std::string schoolKey;
  std::string verdict;  // notify_verdict: what it is now
  std::string health;
  std::string toldVerdict;  // what was last told, "" when nothing
};
struct LatestFacts {
  std::string publicCarrier;
  std::string dnsCarriers;  // the column's JSON text
  std::string interfacesInfo;
  std::string outboundIF;
};
StateChange makeStateChange(const SchoolToTell& school,
                            std::map<std::string, std::int64_t> recentVerdicts,
                            const LatestFacts& latest, std::int64_t now, int recentDays);

// The SQL of the sweep, with `:name` parameters; each backend adapts it.
inline constexpr std::string_view kSchoolsToTell =
    "SELECT id, school, school_key, notify_verdict, notify_health, told_verdict FROM schools"
    " WHERE notify_health <> told_health AND notify_health <> '' AND told_at <= :cutoff"
    " ORDER BY id LIMIT 50";
// Schools whose change waits for the end of their quiet time (the last
// notification was told after :cutoff), the earliest told first.
inline constexpr std::string_view kHeldChanges =
    "SELECT id, school, told_verdict, notify_verdict, told_at FROM schools"
    " WHERE notify_health <> told_health AND notify_health <> '' AND told_at > :cutoff"
    " AND (CAST(:scope_city AS TEXT) IS NULL OR (city = CAST(:scope_city AS TEXT)"
    " AND (CAST(:scope_district AS TEXT) IS NULL OR district = CAST(:scope_district AS TEXT))))"
    " ORDER BY told_at, id LIMIT :limit";
// Whether the school :id lies in the scope of a target limited to one.
inline constexpr std::string_view kSchoolInTargetScope =
    "SELECT count(*) FROM schools WHERE id = :id AND city = CAST(:scope_city AS TEXT)"
    " AND (CAST(:scope_district AS TEXT) IS NULL OR district = CAST(:scope_district AS TEXT))";
inline constexpr std::string_view kRecentVerdicts =
    "SELECT verdict, count(*) FROM records WHERE school_key = :key AND received_at >= :since"
    " GROUP BY verdict";
inline constexpr std::string_view kLatestFacts =
    "SELECT public_carrier, dns_carriers, interfaces_info, outbound_if FROM records"
    " WHERE school_key = :key AND verdict = :verdict ORDER BY id DESC LIMIT 1";
inline constexpr std::string_view kQueueNotification =
    "INSERT INTO notifications (created_at, school_id, school, old_verdict, new_verdict,"
    " target_id, target, payload, due_at) VALUES (:now, :school_id, :school, :old, :new,"
    " :target_id, :target, :payload, :now)";
inline constexpr std::string_view kMarkTold =
    "UPDATE schools SET told_health = :health, told_verdict = :verdict, told_at = :now"
    " WHERE id = :id";
inline constexpr std::string_view kClaimNotifications =
    "UPDATE notifications SET held_until = :held WHERE id IN (SELECT id FROM notifications"
    " WHERE target_id = :target_id AND state = 'waiting' AND due_at <= :now"
    " AND held_until <= :now ORDER BY id LIMIT :limit{lock}) RETURNING id, target_id, payload,"
    " attempts";
inline constexpr std::string_view kNotificationSent =
    "UPDATE notifications SET state = 'sent', attempts = attempts + 1, last_result = :result,"
    " finished_at = :now, held_until = 0 WHERE id = :id";
inline constexpr std::string_view kNotificationRetry =
    "UPDATE notifications SET attempts = attempts + 1, last_result = :result,"
    " due_at = :retry_at, held_until = 0 WHERE id = :id";
inline constexpr std::string_view kNotificationGivenUp =
    "UPDATE notifications SET state = 'failed', attempts = attempts + 1, last_result = :result,"
    " finished_at = :now, held_until = 0 WHERE id = :id";
inline constexpr std::string_view kSchoolsByVerdict =
    "SELECT latest_verdict, count(*) FROM schools GROUP BY latest_verdict";
inline constexpr std::string_view kNotificationCounts =
    "SELECT state, count(*) FROM notifications GROUP BY state";
inline constexpr std::string_view kRecentNotifications =
    "SELECT id, created_at, school, school_id, old_verdict, new_verdict, target, state, attempts,"
    " last_result, finished_at FROM notifications"
    " WHERE CAST(:scope_city AS TEXT) IS NULL OR school_id IN (SELECT id FROM schools"
    " WHERE city = CAST(:scope_city AS TEXT) AND (CAST(:scope_district AS TEXT) IS NULL"
    " OR district = CAST(:scope_district AS TEXT))) ORDER BY id DESC LIMIT :limit";

// The schools columns and SQL both backends share for a school's state as
// notifications see it: the latest good or bad verdict and its health, and
// what was last told and when.
inline constexpr std::string_view kNotifyColumns =
    "notify_verdict, notify_health, told_health, told_verdict";
// The upsert's SET items for them, given "excluded" values; a record that
// says neither good nor bad changes nothing, and a school first seen good
// (or good after only 无法判断) is known good without a notification. The
// excluded told_* values are those of a batch's first good record, its
// notify_* those of its last good or bad one.
inline constexpr std::string_view kNotifyUpdate =
    "notify_verdict = CASE WHEN excluded.notify_health <> '' THEN excluded.notify_verdict"
    " ELSE schools.notify_verdict END,"
    " notify_health = CASE WHEN excluded.notify_health <> '' THEN excluded.notify_health"
    " ELSE schools.notify_health END,"
    " told_verdict = CASE WHEN schools.told_health = '' AND excluded.told_health = 'good'"
    " THEN excluded.told_verdict ELSE schools.told_verdict END,"
    " told_health = CASE WHEN schools.told_health = '' AND excluded.told_health = 'good'"
    " THEN 'good' ELSE schools.told_health END";

}  // namespace netcheck::server
