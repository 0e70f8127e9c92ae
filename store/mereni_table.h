// The in-memory measurement table kmMereni: rows in insertion order with an auto-increment
// pkey and named secondary orders that can be dropped while a download appends.
#pragma once

#include "core/types.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvar {

enum class TOper : uint8_t { oAppend, oEdit };
using enum TOper;

struct TMereniRow {
    int32_t pkey = 0;
    int32_t idx = 0;
    int16_t hh = 0, mm = 0, ss = 0, year = 0, month = 0, day = 0;
    int16_t gtm = 0;
    TDateTime datetime = 0;
    int32_t datei = 0;
    std::string adapter; // at most 10 characters
    int16_t fw = 0, sub = 0, hw = 0;
    int16_t Mode = 0;
    int16_t ErrFlag = 0;
    int32_t hum = 0;
    double t1 = 0, t2 = 0, t3 = 0;
    int16_t mvs = 0;
    std::string Serial; // at most 8 characters
    bool blocked = false;
    uint8_t Battery = 0;
    int32_t CapUsed = 0, CapBook = 0;
    int32_t hum40 = 0;
    double vol = 0;
    double volPlus = 0;
    // vol is a water content: false for a logger of a kind without a soil-moisture count.
    bool water = true;

    bool operator==(const TMereniRow&) const = default;
};

class TMereniTable {
public:
    static constexpr std::string_view kPkeyIdx = "pkey_idx";
    static constexpr std::string_view kHumIdx = "hum_idx";
    static constexpr size_t kAdapterSize = 10;
    static constexpr size_t kSerialSize = 8;

    size_t RecordCount() const { return fRows.size(); }
    const std::vector<TMereniRow>& Rows() const { return fRows; }
    const TMereniRow& Row(size_t pos) const { return fRows.at(pos); }

    // Appends the row under the next key and returns its position.
    size_t Append(TMereniRow row);
    // Writes the row over the one at pos; the key stays.
    void Update(size_t pos, TMereniRow row);
    // Position of the first row whose Serial equals the text cut to the field size.
    std::optional<size_t> FindSerial(std::string_view serial) const;
    // Removes every row and starts the keys at 1 again.
    void Empty();

    // The named orders: "pkey_idx" (by key) and "hum_idx" (by hum, then key). Rebuilt on first
    // use after a change, so appends cost nothing while they exist.
    void AddIndex(std::string_view name);
    void DeleteIndex(std::string_view name); // an absent name is ignored
    bool HasIndex(std::string_view name) const;
    std::vector<std::string> IndexNames() const;
    // Row positions in the order of the named index; throws std::invalid_argument when the
    // table has no such index.
    const std::vector<size_t>& IndexOrder(std::string_view name) const;

private:
    struct TIndex {
        std::string name;
        mutable std::vector<size_t> order;
        mutable bool dirty = true;
    };
    const TIndex* FindIndex(std::string_view name) const;
    void Touch();

    std::vector<TMereniRow> fRows;
    int32_t fNextKey = 1;
    std::vector<TIndex> fIndexes;
};

} // namespace nuvar
