// A hub's answer to a listing request: read, or refused with a HubError. No name it lets through may
// leave the download folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/hub/HubClient.h"
#include "tests/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using platform::hub::HubClient;
    const auto body = parlo::fuzz::text(data, size);
    for (const auto& globs : {std::vector<std::string>{}, std::vector<std::string>{"*.json", "*/model.*"}}) {
        try {
            const auto listing = HubClient::parseListing(body, "owner/name", globs);
            for (const auto& name : listing.files) {
                const std::filesystem::path path(name);
                if (path.is_absolute()) __builtin_trap();
                for (const auto& part : path) {
                    if (part == "..") __builtin_trap();
                }
            }
        } catch (const platform::hub::HubError& error) {
            parlo::fuzz::refused(error);
        }
    }
    return 0;
}
