// Feeds arbitrary bytes to wallctl's reading of the settings document: the bytes are the
// document file, read as the tool reads it (either form, any encoding), and every stored
// setting goes through what "list", "show" and "generate" do with it. Nothing may crash or
// abort; a setting holding a value of the wrong kind is refused with SettingTypeError, as the
// tool reports it.
#include "base/Log.h"
#include "base/PlistValue.h"
#include "base/SystemRoot.h"
#include "config/KeepwallPrefs.h"
#include "config/PreferenceDocument.h"
#include "config/SettingsKeys.h"
#include "rules/ConfigurationText.h"

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// A system root of the fuzzer's own, in memory where the machine has a tmpfs for it: the
// document is written once per input, and a disk would slow every run.
class FuzzRoot {
public:
    FuzzRoot()
    {
        const std::filesystem::path shm = "/dev/shm";
        std::error_code ec;
        const auto base = std::filesystem::is_directory(shm, ec) ? shm : std::filesystem::temp_directory_path();
        std::string pattern = (base / "kwfuzz-settings.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        m_root = pattern;
        ::setenv(kw::SystemRoot::kEnvironmentVariable, m_root.c_str(), 1);
        std::filesystem::create_directories(kw::PreferenceDocument::folder());
        m_document = kw::PreferenceDocument::folder() + "/" + kw::keys::kPrefsIdentifier + ".plist";
    }
    ~FuzzRoot()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    void write(const std::uint8_t* data, std::size_t size) const
    {
        const int fd = ::open(m_document.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        check(fd >= 0);
        check(::write(fd, data, size) == static_cast<ssize_t>(size));
        ::close(fd);
    }

private:
    std::string m_root;
    std::string m_document;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const FuzzRoot root;
    // The tool's log lines about unreadable documents would cost more than the reading.
    static const kw::LogCapture quiet([](const std::string&) {}, true);
    root.write(data, size);

    const kw::KeepwallPrefs prefs;
    const auto& settings = prefs.storedSettings();
    const auto current = prefs.currentSettingsKey();
    std::int64_t index = 0;
    for (const auto& [key, setting] : settings) {
        // "list"
        (void)kw::escapedControlCharacters(kw::stringValueOf(setting.get(kw::keys::kSettingName)));
        (void)kw::integerValueOf(setting.get(kw::keys::kConfigMode));
        (void)(current && *current == key);
        // "show" and "generate" find the setting by its place.
        const auto found = prefs.settingKeyAtIndex(index++);
        check(found && *found == key);
        (void)kw::valueToTextForm(setting);
        try {
            const kw::CheckedRuleText checked = prefs.checkedIpfwTextForSettingKey(key);
            (void)checked.text.size();
            (void)kw::findRuleNumberOverflow(setting);
            (void)prefs.natdTextForSettingKey(key);
            (void)prefs.activationRefusal(key);
        } catch (const kw::SettingTypeError&) {
            // Reported by the tool as the setting's fault.
        }
    }
    check(!prefs.settingKeyAtIndex(index));
    return 0;
}
