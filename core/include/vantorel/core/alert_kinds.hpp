// The alert kinds as the monitor names them: the letter of the kind column and the legend, and
// the words of a row, of the legend and of a desktop notice. One table, so that the box, its
// legend and the notices never disagree.
#pragma once

#include <larkspire/types/alerts.hpp>

#include <array>
#include <cstddef>
#include <string_view>

namespace vantorel::core {

struct AlertKind {
    larkspire::types::AlertType type;
    char letter;                  // "H"
    std::string_view row_name;    // "HOD Break": the row's kind text
    std::string_view legend_name; // "HOD Break", short enough for one legend line
    std::string_view notice_name; // "HOD break", in a sentence
};

// Indexed by AlertType.
inline constexpr std::array<AlertKind, 7> ALERT_KINDS{{
    {larkspire::types::AlertType::HodBreak, 'H', "HOD Break", "HOD Break", "HOD break"},
    {larkspire::types::AlertType::LodBreak, 'L', "LOD Break", "LOD Break", "LOD break"},
    {larkspire::types::AlertType::VolumeAcceleration, 'V', "Volume Accel", "Vol Accel",
     "Volume acceleration"},
    {larkspire::types::AlertType::TopReversal, 'T', "Top Reversal", "Top Rev", "Top reversal"},
    {larkspire::types::AlertType::BottomReversal, 'B', "Bottom Reversal", "Bot Rev",
     "Bottom reversal"},
    {larkspire::types::AlertType::Squeeze, 'S', "Squeeze", "Squeeze", "Squeeze"},
    {larkspire::types::AlertType::MicroSqueeze, 'M', "Micro Squeeze", "μSqueeze", "Micro squeeze"},
}};

[[nodiscard]] constexpr const AlertKind& alert_kind(larkspire::types::AlertType type) {
    return ALERT_KINDS[static_cast<std::size_t>(type)];
}

} // namespace vantorel::core
