// HAVAL with a 256-bit digest and 5 passes: the key derivation of the adapter firmware
// container. Only this variant is needed, so only this one is built.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nuvar {

class THaval256 {
public:
    static constexpr size_t kDigestSize = 32;
    using TDigest = std::array<uint8_t, kDigestSize>;

    THaval256() { Reset(); }
    // The state may hold key material: it is wiped.
    ~THaval256() { Wipe(); }
    THaval256(const THaval256&) = delete;
    THaval256& operator=(const THaval256&) = delete;

    void Reset();
    void Update(const uint8_t* data, size_t size);
    void Update(std::string_view text) {
        Update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    // The digest of everything given since the last Reset; the object is reset afterwards.
    TDigest Final();
    void Wipe();

private:
    void Block(const uint8_t* block);

    std::array<uint32_t, 8> fState{};
    std::array<uint8_t, 128> fBlock{};
    size_t fFill = 0;
    uint64_t fBits = 0;
};

THaval256::TDigest Haval256(std::string_view data);

// Overwrites memory in a way the optimiser may not drop.
void WipeMemory(void* data, size_t size);

} // namespace nuvar
