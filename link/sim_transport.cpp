/*
 * Implements the TVirt transport calls over a simulated bus that it shares with its creator. Each
 * call that touches the port asks Usable first, so a closed port yields stInvalidHandle and an
 * unplugged adapter stIoError. Device listing works without an open port. DoStartCommunication
 * opens the port by picking a device from the bus's list, and ClosePort only clears the flag. Data
 * passes straight through the bus: WriteBytes reports the whole length written, while ReadBytes
 * and GetQueueStatus report what the bus returns.
 */
#include "link/sim_transport.h"

#include "link/link_format.h"

#include <algorithm>
#include <cstring>

namespace nuvar {

TSim::TSim(std::shared_ptr<sim::TSimBus> bus, TLinkConfig config)
    : TVirt(std::move(config)), fBus(std::move(bus)) {}

TSim::~TSim() = default;

TStatus TSim::Usable() const {
    if (!fOpen) return stInvalidHandle;
    // A removed adapter fails every call, as a driver does after the device went away.
    return fBus->AdapterPlugged() ? stOK : stIoError;
}

TStatus TSim::GetDeviceCount(uint32_t& count, uint32_t) {
    count = static_cast<uint32_t>(fBus->Devices().size());
    return stOK;
}

// The buffer is emptied before the index check, so a missing device leaves an empty string. At
// most size-1 characters are copied, always terminated: with size 4, "ABCDEF" becomes "ABC". Any
// flags other than kListBySerial give the description.
TStatus TSim::GetDeviceString(uint32_t index, char* buffer, size_t size, uint32_t flags) {
    if (!buffer || size == 0) return stInvalidParameter;
    buffer[0] = '\0';
    const auto devices = fBus->Devices();
    if (index >= devices.size()) return stDeviceNotFound;
    const std::string& text =
        flags == kListBySerial ? devices[index].Serial : devices[index].Description;
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return stOK;
}

TStatus TSim::SetDataCharacteristics(uint8_t wordLength, uint8_t stopBits, uint8_t parity) {
    if (const TStatus st = Usable(); st != stOK) return st;
    // The simulated adapter speaks 8N1 only.
    return wordLength == 8 && stopBits == 0 && parity == 0 ? stOK : stInvalidParameter;
}

// Needs no usable adapter and never fails, so closing also succeeds after the adapter was removed.
TStatus TSim::ClosePort() {
    fOpen = false;
    return stOK;
}

TStatus TSim::SetDtr() {
    if (const TStatus st = Usable(); st != stOK) return st;
    fBus->SetDtr(true);
    return stOK;
}
TStatus TSim::ClrDtr() {
    if (const TStatus st = Usable(); st != stOK) return st;
    fBus->SetDtr(false);
    return stOK;
}
TStatus TSim::SetRts() {
    if (const TStatus st = Usable(); st != stOK) return st;
    fBus->SetRts(true);
    return stOK;
}
TStatus TSim::ClrRts() {
    if (const TStatus st = Usable(); st != stOK) return st;
    fBus->SetRts(false);
    return stOK;
}

TStatus TSim::Purge(uint32_t) {
    if (const TStatus st = Usable(); st != stOK) return st;
    fBus->Purge();
    return stOK;
}

TStatus TSim::WriteBytes(const uint8_t* data, uint32_t length, uint32_t& written) {
    // Cleared first, so a failing call reports no bytes written.
    written = 0;
    if (const TStatus st = Usable(); st != stOK) return st;
    fBus->Write(data, length);
    written = length;
    return stOK;
}

TStatus TSim::ReadBytes(uint8_t* data, uint32_t length, uint32_t& read) {
    read = 0;
    if (const TStatus st = Usable(); st != stOK) return st;
    read = static_cast<uint32_t>(fBus->Read(data, length));
    return stOK;
}

TStatus TSim::GetQueueStatus(uint32_t& count) {
    count = 0;
    if (const TStatus st = Usable(); st != stOK) return st;
    count = static_cast<uint32_t>(fBus->Available());
    return stOK;
}

// The simulated adapter drives no modem lines back: all status bits clear, as on a COM port
// with nothing attached to them.
TStatus TSim::GetModemStatus(uint32_t& status) {
    status = 0;
    return Usable();
}

// With the port unusable it still sleeps up to 10 ms, so a caller polling in a loop does not spin.
// The 60000 ms cap keeps the value within the int the bus takes.
bool TSim::WaitReadable(uint32_t ms) {
    if (Usable() != stOK) {
        SleepMs(std::min<uint32_t>(ms, 10));
        return false;
    }
    return fBus->WaitReadable(static_cast<int>(std::min<uint32_t>(ms, 60000)));
}

void TSim::ConfigureLowLatency() {
    const bool set = fBus->SetLatencyTimer(kLowLatencyMs);
    // On refusal the trace shows the value the simulated chip kept.
    Trace(set ? "latency timer: set to " + std::to_string(kLowLatencyMs) + " ms"
              : std::string("latency timer: refused, left at ") +
                    std::to_string(fBus->LatencyTimer()) + " ms");
}

// Marks the port open for the first listed device whose description contains "KARDU". fSerial and
// fDescriptor hold the last device examined, so without a match they name the last device on the
// list.
bool TSim::DoStartCommunication() {
    uint32_t count = 0;
    // With no devices it fails before resetting the flags or names, leaving fNoDeviceOpened as it
    // was.
    if (GetDeviceCount(count) != stOK || count == 0) return false;
    fOpen = false;
    fSerial.clear();
    fDescriptor.clear();
    for (const auto& d : fBus->Devices()) {
        fSerial = d.Serial;
        fDescriptor = d.Description;
        if (fDescriptor.find("KARDU") != std::string::npos) {
            fOpen = true;
            break;
        }
    }
    if (!fOpen) {
        MsgZal("FT_OpenEx cannot open the device, wait !");
        fNoDeviceOpened = true;
        return false;
    }
    fNoDeviceOpened = false;
    PulseModemLines();
    return true;
}

} // namespace nuvar
