// A small HTTP(S) client over libcurl for the update server: one GET into a file, with
// time-outs, certificate verification, a size limit and a progress hook that can cancel.
//
// Only http:// and https:// addresses are fetched; an https:// address never follows a
// redirect to plain http. The certificate authorities are the system's unless a CA file is
// given (THttpOptions::caFile, else the environment variable NUVAR_CA_FILE).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace nuvar {

struct THttpOptions {
    long connectTimeoutSec = 15;
    // A transfer slower than lowSpeedBytes per second for lowSpeedTimeSec is given up: a
    // server that stops sending cannot hang the caller.
    long lowSpeedBytes = 1;
    long lowSpeedTimeSec = 30;
    long totalTimeoutSec = 900; // 0: no limit
    int64_t maxBytes = int64_t{256} << 20;
    std::string caFile;
};

// Called while a transfer runs with the bytes received and the total (0 when unknown);
// returning false cancels the transfer.
using THttpProgress = std::function<bool(int64_t received, int64_t total)>;

struct THttpResult {
    bool ok = false;
    long status = 0;   // HTTP status, 0 when no reply came
    int64_t bytes = 0; // body bytes written
    std::string error; // "<address>: <reason>" when not ok
};

class THttpClient {
public:
    explicit THttpClient(THttpOptions options = {});

    // Fetches url into fileName (created or replaced). On any failure the file is removed, so
    // a file that exists afterwards holds the whole body of a 2xx reply.
    THttpResult GetToFile(const std::string& url, const std::string& fileName,
                          const THttpProgress& progress = {}) const;

    const THttpOptions& Options() const { return fOptions; }

private:
    THttpOptions fOptions;
};

// "http" or "https" for such an address (scheme in any case), empty otherwise.
std::string UrlScheme(std::string_view url);
// A relative path for use in an address: every byte outside the unreserved set and "/" is
// percent-encoded.
std::string UrlEscapePath(std::string_view path);
// The address as it may be shown or logged: a password in it ("user:secret@host") becomes "***".
std::string UrlForDisplay(std::string_view url);

} // namespace nuvar
