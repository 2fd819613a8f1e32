// One alert row for the front end's tests: complete, as the server formats it, and bent by each
// test only where it looks.
//   core::AlertRow r = RowBuilder().symbol("QBTX").tier(QualityTier::A).build();
#pragma once

#include <vantorel/core/alert_row.hpp>

#include <chrono>
#include <string>
#include <utility>

namespace vantorel::tui {

class RowBuilder {
  public:
    // A HOD break of ABCD, tier B, at $12.345 and +3.456% on 1.2M shares (4.56x), at 09:31:05
    // UTC on its bar of 09:31:00 (2025-01-31), with its country, float, reverse split, company,
    // sector, industry and market cap. No news, no evaluation.
    RowBuilder() {
        using namespace std::chrono;
        const auto day = sys_days{2025y / January / 31};
        row_.timestamp = larkspire::types::LocalTime{day + hours{9} + minutes{31} + seconds{5}, 0};
        row_.bar_timestamp = larkspire::types::LocalTime{day + hours{9} + minutes{31}, 0};
        row_.symbol = "ABCD";
        row_.alert_type = larkspire::types::AlertType::HodBreak;
        row_.alert_type_code = 'H';
        row_.price = 12.345;
        row_.move_percent = 3.456;
        row_.volume_display = "1.2M";
        row_.volume_ratio = 4.56;
        tier(larkspire::types::QualityTier::B);
        row_.country = "US";
        row_.float_display = "12.3M(15%)";
        row_.reverse_split_date = sys_days{2024y / March / 7} + hours{23};
        row_.company_name = "Abcd Therapeutics Inc";
        row_.sector = "Healthcare";
        row_.industry = "Biotechnology";
        row_.market_cap_display = "$45M";
    }

    RowBuilder& symbol(std::string symbol) {
        row_.symbol = std::move(symbol);
        return *this;
    }
    // The tier and its display text.
    RowBuilder& tier(larkspire::types::QualityTier tier) {
        row_.tier = tier;
        row_.tier_display = std::string(larkspire::types::to_string(tier));
        return *this;
    }
    // The kind alone: its letter stays as it was.
    RowBuilder& kind(larkspire::types::AlertType kind) {
        row_.alert_type = kind;
        return *this;
    }
    RowBuilder& price(double price, double move_percent) {
        row_.price = price;
        row_.move_percent = move_percent;
        return *this;
    }

    [[nodiscard]] core::AlertRow build() const { return row_; }

  private:
    core::AlertRow row_;
};

} // namespace vantorel::tui
