// Shared pieces of the update tests: scratch folders, logger firmware texts, adapter firmware
// containers enciphered here, and one local update server per test program.
#pragma once

#include "core/haval.h"
#include "core/text.h"
#include "fakes/https_server.h"

#include <nettle/blowfish.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace nuvar::test {

namespace fs = std::filesystem;

inline const std::string kTestPhrase = "Update tests phrase 26 ch.";

inline fs::path ScratchDir(const std::string& what) {
    const fs::path d =
        fs::temp_directory_path() / ("nuvar_update_" + std::to_string(::getpid()) + "_" + what);
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

inline void WriteFile(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A logger firmware file of hardware 3 and version fw.sub: its first line carries the version.
inline std::string QlrFile(int fw, int sub, const std::string& note = "test build") {
    char head[80];
    std::snprintf(head, sizeof head, "QLR TUP*03.%02d.%02d;%s\r\n", fw, sub, note.c_str());
    return std::string(head) + ":10000000AABBCCDD\r\n:00000001FF TUP\r\n";
}

// One adapter firmware record line with its check byte (1-Wire CRC-8 over bytes 0, 6..1).
inline std::string TauRecord(uint8_t hw, uint8_t fw, uint16_t addr, uint16_t data) {
    const std::array<uint8_t, 8> b{hw,
                                   fw,
                                   0x00,
                                   static_cast<uint8_t>(addr >> 8),
                                   static_cast<uint8_t>(addr),
                                   static_cast<uint8_t>(data >> 8),
                                   static_cast<uint8_t>(data),
                                   0};
    const uint8_t order[7] = {b[0], b[6], b[5], b[4], b[3], b[2], b[1]};
    std::string out;
    for (int i = 0; i < 7; ++i)
        out += ByteToHex(b[static_cast<size_t>(i)]);
    return out + ByteToHex(Crc8(order, 7)) + "\r\n";
}

// A container as the maker builds it: salt, IV, Blowfish-CBC under HAVAL(salt + phrase).
inline std::string TauContainer(const std::string& plain, const std::string& phrase = kTestPhrase) {
    std::string out;
    for (int i = 0; i < 16; ++i)
        out += static_cast<char>(0x21 + 13 * i);
    THaval256 h;
    h.Update(reinterpret_cast<const uint8_t*>(out.data()), 8);
    h.Update(phrase);
    const auto key = h.Final();
    blowfish_ctx ctx;
    (void)blowfish_set_key(&ctx, key.size(), key.data());
    uint8_t chain[8];
    std::copy(out.begin() + 8, out.end(), chain);
    size_t i = 0;
    for (; i + 8 <= plain.size(); i += 8) {
        uint8_t block[8];
        for (size_t k = 0; k < 8; ++k)
            block[k] = static_cast<uint8_t>(plain[i + k] ^ chain[k]);
        blowfish_encrypt(&ctx, 8, chain, block);
        out.append(reinterpret_cast<const char*>(chain), 8);
    }
    if (i < plain.size()) {
        uint8_t stream[8];
        blowfish_encrypt(&ctx, 8, stream, chain);
        for (size_t k = 0; i + k < plain.size(); ++k)
            out += static_cast<char>(plain[i + k] ^ stream[k]);
    }
    return out;
}

// An adapter file with a few records of image ($D1, fw), after an image of other hardware.
inline std::string TauFile(uint8_t fw, const std::string& phrase = kTestPhrase) {
    std::string plain = TauRecord(0xC0, 0x30, 0x0100, 0x1111);
    for (uint16_t a = 0; a < 4; ++a)
        plain += TauRecord(0xD1, fw, static_cast<uint16_t>(0x0200 + 2 * a),
                           static_cast<uint16_t>(0x2000 + a));
    return TauContainer(plain, phrase);
}

// One HTTPS update server for the whole test program, serving ServerRoot().
class TServerEnv : public ::testing::Environment {
public:
    static fs::path ServerRoot() { return Dir() / "www"; }
    static TTestServer& Server() { return *Instance().fServer; }
    void SetUp() override {
        fs::create_directories(ServerRoot());
        Instance().fServer = std::make_unique<TTestServer>(ServerRoot(), Dir() / "certs", true);
    }
    void TearDown() override {
        Instance().fServer.reset();
        fs::remove_all(Dir());
    }
    static TServerEnv& Instance() {
        static TServerEnv* env = new TServerEnv;
        return *env;
    }

private:
    static fs::path Dir() {
        return fs::temp_directory_path() / ("nuvar_update_server_" + std::to_string(::getpid()));
    }
    std::unique_ptr<TTestServer> fServer;
};

// Registers the server for the test program: put NUVAR_UPDATE_SERVER_ENV; at file scope.
#define NUVAR_UPDATE_SERVER_ENV                                                                    \
    [[maybe_unused]] static ::testing::Environment* const kUpdateServerEnv =                       \
        ::testing::AddGlobalTestEnvironment(&::nuvar::test::TServerEnv::Instance())

} // namespace nuvar::test
