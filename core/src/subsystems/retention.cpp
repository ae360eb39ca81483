// The retention policy as settings texts, and unpinning.
#include "subsystems/retention.h"

#include <charconv>
#include <cmath>
#include <string>

#include "records/error.h"
#include "support/json.h"
#include "support/log.h"

namespace norvex_core {

namespace {

constexpr std::string_view kOn = "true";
constexpr std::string_view kOff = "false";

template <class Number>
std::optional<Number> parse_number(std::string_view text) {
    Number value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

void warn_unread(std::string_view key, const std::string& value) {
    log::warn("retention setting not understood: its default applies",
              {{"key", key}, {"value", value}});
}

}  // namespace

RetentionPolicy read_retention(const StorageBackend& storage) {
    RetentionPolicy policy;
    if (std::optional<std::string> sweep = storage.get_setting(kRetentionSweepKey)) {
        if (*sweep == kOff) {
            policy.sweep = false;
        } else if (*sweep != kOn) {
            warn_unread(kRetentionSweepKey, *sweep);
        }
    }
    if (std::optional<std::string> text = storage.get_setting(kRetentionThresholdKey)) {
        policy.threshold = parse_number<float>(*text);
        // A threshold outside [0, 1], recorded before such values were refused, would sweep
        // nearly every episode at each cycle: it is not applied.
        if (policy.threshold && !(*policy.threshold >= 0.0f && *policy.threshold <= 1.0f))
            policy.threshold.reset();
        if (!policy.threshold) warn_unread(kRetentionThresholdKey, *text);
    }
    if (std::optional<std::string> text = storage.get_setting(kRetentionMaxAgeKey)) {
        policy.max_age_days = parse_number<double>(*text);
        if (!policy.max_age_days || *policy.max_age_days <= 0) {
            policy.max_age_days.reset();
            warn_unread(kRetentionMaxAgeKey, *text);
        }
    }
    return policy;
}

void write_retention(StorageBackend& storage, const RetentionPolicy& policy) {
    // A threshold above the scores memories hold would sweep nearly every episode at the next
    // cycle; below 0 it is a sweep that never deletes, which sweep=False says plainly.
    if (policy.threshold) require_unit("threshold", *policy.threshold);
    if (policy.max_age_days && !(std::isfinite(*policy.max_age_days) && *policy.max_age_days > 0))
        throw NorvexError::invalid_input("max_age_days must be a positive finite number");
    std::optional<std::string> threshold, max_age;
    if (policy.threshold) {
        threshold.emplace();
        json::append_f32(*threshold, *policy.threshold);
    }
    if (policy.max_age_days) {
        max_age.emplace();
        json::append_f64(*max_age, *policy.max_age_days);
    }
    storage.write_transaction([&] {
        storage.set_setting(kRetentionSweepKey,
                            policy.sweep ? std::nullopt : std::optional<std::string_view>(kOff));
        storage.set_setting(kRetentionThresholdKey, threshold);
        storage.set_setting(kRetentionMaxAgeKey, max_age);
    });
}

bool unpin_memory(StorageBackend& storage, const Uuid& id) {
    bool existed = false;
    storage.write_transaction([&] {
        existed = storage.set_pinned(id, false);
        if (!existed) return;
        std::optional<MemObject> m = storage.get_memory(id);
        if (!m) return;
        Salience s = m->salience;  // without the pin's floor: as decay would leave it
        if (s.recompute() == m->salience.effective_score) return;
        storage.update_saliences({{id, s}});
    });
    return existed;
}

}  // namespace norvex_core
