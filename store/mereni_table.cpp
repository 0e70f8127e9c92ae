/*
 * Keeps measurement rows in a vector in append order, each under a rising key, and serves named
 * sort orders built lazily. Append, Update and Empty all end in Touch, which marks every index
 * dirty. IndexOrder rebuilds a dirty order on its next call and caches it in mutable fields, so
 * reading stays const.
 */
#include "store/mereni_table.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace nuvar {

// Returns the row's position, not its key; keys start at 1 and only Empty sets them back.
size_t TMereniTable::Append(TMereniRow row) {
    row.pkey = fNextKey++;
    fRows.push_back(std::move(row));
    Touch();
    return fRows.size() - 1;
}

void TMereniTable::Update(size_t pos, TMereniRow row) {
    auto& target = fRows.at(pos);
    // The caller's pkey is ignored, so keys keep following append order.
    row.pkey = target.pkey;
    target = std::move(row);
    Touch();
}

std::optional<size_t> TMereniTable::FindSerial(std::string_view serial) const {
    // An over-long serial is cut first, so "123456789" matches a row stored as "12345678"; the
    // scan is linear and the earliest match wins.
    serial = serial.substr(0, kSerialSize);
    for (size_t i = 0; i < fRows.size(); ++i)
        if (fRows[i].Serial == serial) return i;
    return std::nullopt;
}

void TMereniTable::Empty() {
    fRows.clear();
    fNextKey = 1;
    Touch();
}

void TMereniTable::AddIndex(std::string_view name) {
    if (name != kPkeyIdx && name != kHumIdx)
        throw std::invalid_argument("kmMereni has no field for index " + std::string(name));
    // A new index starts dirty, so its order is built on first use; adding a name already present
    // does nothing.
    if (!HasIndex(name)) fIndexes.push_back(TIndex{std::string(name), {}, true});
}

void TMereniTable::DeleteIndex(std::string_view name) {
    std::erase_if(fIndexes, [&](const TIndex& i) { return i.name == name; });
}

bool TMereniTable::HasIndex(std::string_view name) const {
    return FindIndex(name) != nullptr;
}

std::vector<std::string> TMereniTable::IndexNames() const {
    std::vector<std::string> names;
    for (const auto& i : fIndexes)
        names.push_back(i.name);
    return names;
}

const std::vector<size_t>& TMereniTable::IndexOrder(std::string_view name) const {
    const TIndex* index = FindIndex(name);
    if (!index) throw std::invalid_argument("kmMereni has no index " + std::string(name));
    if (index->dirty) {
        auto& order = index->order;
        order.resize(fRows.size());
        std::iota(order.begin(), order.end(), size_t{0});
        if (name == kHumIdx) {
            std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
                const auto& ra = fRows[a];
                const auto& rb = fRows[b];
                // Rows with equal hum fall back to the key, which gives one fixed order.
                return ra.hum != rb.hum ? ra.hum < rb.hum : ra.pkey < rb.pkey;
            });
        } else {
            // Rows only ever get rising keys, so this order equals row position order.
            std::sort(order.begin(), order.end(),
                      [&](size_t a, size_t b) { return fRows[a].pkey < fRows[b].pkey; });
        }
        index->dirty = false;
    }
    return index->order;
}

const TMereniTable::TIndex* TMereniTable::FindIndex(std::string_view name) const {
    for (const auto& i : fIndexes)
        if (i.name == name) return &i;
    return nullptr;
}

void TMereniTable::Touch() {
    for (auto& i : fIndexes)
        i.dirty = true;
}

} // namespace nuvar
