// A builder for one valid evaluated-alert document that each test bends in one place.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspire::types::testing_support {

class AlertJson {
  public:
    // Only the required keys, with HOD-break details.
    AlertJson()
        : top_{{"recommendation", R"("TAKE")"},
               {"confidence_score", "0.75"},
               {"reasoning", R"(["fresh high"])"},
               {"evaluation_latency_us", "120"},
               {"quality_tier", R"("A")"},
               {"symbol", R"("ABCD")"},
               {"timestamp", R"("2025-03-14T14:32:07Z")"},
               {"alert_type", R"("hod_break")"},
               {"price", "4.87"},
               {"volume", "3456789"},
               {"volume_ratio", "7.4"},
               {"session", R"("regular")"}},
          details_{{"type", R"("hod_break")"},
                   {"previous_hod", "4.62"},
                   {"percent_above_hod", "5.41"},
                   {"break_count", "4"}} {}

    // Sets a top-level key to raw JSON text, in place if present, else at the end.
    AlertJson& set(std::string_view key, std::string_view raw) {
        put(top_, key, raw);
        return *this;
    }
    AlertJson& remove(std::string_view key) {
        erase(top_, key);
        return *this;
    }
    // The same for a key inside `details`.
    AlertJson& detail(std::string_view key, std::string_view raw) {
        put(details_, key, raw);
        return *this;
    }
    AlertJson& remove_detail(std::string_view key) {
        erase(details_, key);
        return *this;
    }
    // Replaces the whole details object (null: no `details` key at all).
    AlertJson& details(std::vector<std::pair<std::string, std::string>> pairs) {
        details_ = std::move(pairs);
        return *this;
    }
    AlertJson& no_details() {
        with_details_ = false;
        return *this;
    }
    // Appends a key even when it is present already (duplicates).
    AlertJson& append(std::string_view key, std::string_view raw) {
        top_.emplace_back(key, raw);
        return *this;
    }

    [[nodiscard]] std::string str() const {
        std::string out = "{";
        for (const auto& [k, v] : top_)
            out += "\"" + k + "\":" + v + ",";
        if (with_details_) {
            out += "\"details\":{";
            for (const auto& [k, v] : details_)
                out += "\"" + k + "\":" + v + ",";
            if (out.back() == ',')
                out.pop_back();
            out += "},";
        }
        out.pop_back();
        out += "}";
        return out;
    }

  private:
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    static void put(Pairs& pairs, std::string_view key, std::string_view raw) {
        auto it = std::find_if(pairs.begin(), pairs.end(), [&](auto& p) { return p.first == key; });
        if (it != pairs.end())
            it->second = raw;
        else
            pairs.emplace_back(key, raw);
    }
    static void erase(Pairs& pairs, std::string_view key) {
        std::erase_if(pairs, [&](auto& p) { return p.first == key; });
    }

    Pairs top_;
    Pairs details_;
    bool with_details_ = true;
};

} // namespace larkspire::types::testing_support
