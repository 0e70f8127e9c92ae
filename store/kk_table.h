// The NB-IoT diagnostic table kkTable: one row per special memory record of a download (the
// logger's connection events), decoded by its code text.
#pragma once

#include "core/types.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvar {

struct TKKRow {
    int32_t pkey = 0;
    TDateTime datetime = 0;
    std::string code; // at most 20 characters
    int32_t Address = 0;
    std::string chunk; // at most 20 characters
    TDateTime dat1 = 0, dat2 = 0;
    int16_t merTyp = 0;
    int32_t packet = 0;
    int32_t attempt = 0;
    int16_t reason = 0, rnb = 0, broadCast = 0;
    std::string statusMsg; // at most 40 characters
    int16_t timezone = 0;
    std::string slot;
    std::string mdata; // at most 10 characters

    bool operator==(const TKKRow&) const = default;
};

class TKKTable {
public:
    static constexpr std::string_view kPrimaryIdx = "idxPid";

    size_t RecordCount() const { return fRows.size(); }
    const std::vector<TKKRow>& Rows() const { return fRows; }
    // Appends under the next key (rows stay in key order, the primary index) and returns it.
    int32_t Append(TKKRow row);
    void Empty();

private:
    std::vector<TKKRow> fRows;
    int32_t fNextKey = 1;
};

// "Data ok", "CEREG OK", ... ; "Unknown code" for values the logger does not define.
std::string RnbStatusText(int rnb);

// The row of a special record (code text kkMerdo, data text kkMerdoData), without its key;
// nothing when the record's date and time fields do not form a valid date-time.
std::optional<TKKRow> KKDecode(const TMereni& m);

// "yyyy.mm.dd hh:nn:ss;0x<address, at least 4 hex digits>;<code>;<data>"
std::string KKDiagnosticLine(const TKKRow& row);

} // namespace nuvar
