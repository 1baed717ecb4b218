/*
 * Maps a keychain object onto a credential store chosen by kind, and opens a fresh store for every
 * operation instead of keeping one. The Automatic kind is resolved on each call, from whether the
 * system root is a sandbox. Passwords are kept per service name, with an account and an optional
 * XML attribute blob. Lookups drop one trailing NUL from the account and reject passwords longer
 * than the lookup buffer. Raw data items are stored under the four-character form of a type code
 * and are read back cut to the item data limit. Failures come back as an empty optional or false,
 * and the store's result code is logged.
 */
#include <KWSecurity/KWKeychain.h>

#include "AuthexecRequest.h"
#include "CredentialStore.h"

#include "base/Log.h"
#include "base/SystemRoot.h"

namespace kw {

namespace {

// Returns null for Automatic, so a kind must first be resolved with effectiveKind. Every caller
// here treats a null store as no keychain available.
std::unique_ptr<CredentialStore> storeFor(KeychainKind kind)
{
    switch (kind) {
    case KeychainKind::SandboxFile:
        return makeSandboxFileStore();
    case KeychainKind::SecretService:
        return makeSecretServiceStore();
    case KeychainKind::Automatic:
        break;
    }
    return nullptr;
}

// Emits the four bytes of the code from the most significant down, using shifts 24, 16, 8 and 0.
// For example, 0x41424344 gives the bytes 0x41, 0x42, 0x43 and 0x44 in that order. Zero bytes are
// kept, so the result is always four characters long.
std::string fourCharacterCode(std::uint32_t code)
{
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        text.push_back(static_cast<char>((code >> shift) & 0xff));
    }
    return text;
}

} // namespace

KWKeychain& KWKeychain::defaultKeychain()
{
    // Allocated once and never deleted, so the reference stays valid even during static
    // destruction. Its Automatic kind is still resolved again at every use.
    static KWKeychain* shared = new KWKeychain(KeychainKind::Automatic);
    return *shared;
}

int KWKeychain::keychainCount()
{
    // Builds a temporary Automatic keychain only to resolve its kind. It then reports one keychain
    // when a store for that kind can be made, and none otherwise.
    return storeFor(KWKeychain().effectiveKind()) ? 1 : 0;
}

std::unique_ptr<KWKeychain> KWKeychain::keychainAtIndex(std::uint16_t index)
{
    // Only index 0 exists, and only when keychainCount finds a store. Each call returns a new
    // object, not the shared default keychain.
    if (index != 0 || keychainCount() == 0) {
        return nullptr;
    }
    return std::make_unique<KWKeychain>(KeychainKind::Automatic);
}

KWKeychain::KWKeychain(KeychainKind kind)
    : m_kind(kind)
{}

// Builds a new keychain of the given kind; it takes and keeps nothing else.
std::unique_ptr<KWKeychain> KWKeychain::initWithKCRef(KeychainKind kind)
{
    return std::make_unique<KWKeychain>(kind);
}

KeychainKind KWKeychain::effectiveKind() const
{
    if (m_kind != KeychainKind::Automatic) {
        return m_kind;
    }
    // Read at each use: the system root is a per-process setting that tests change.
    return SystemRoot::isSandbox() ? KeychainKind::SandboxFile : KeychainKind::SecretService;
}

std::optional<Credentials> KWKeychain::findAuthorizationForService(const std::string& service)
{
    std::unique_ptr<CredentialStore> store = storeFor(effectiveKind());
    StoredItem item;
    // A missing store is reported as kNoSuchKeychain, so it goes through the same log line and
    // empty result as a failed lookup.
    const int result = store ? store->find(service, item) : kNoSuchKeychain;
    if (result != 0) {
        debugf("Find keychain returned %d", result);
        return std::nullopt;
    }
    // A password longer than kLookupBufferSize is refused and logged as kBufferTooSmall rather
    // than truncated.
    if (item.password.size() > kLookupBufferSize) {
        debugf("Find keychain returned %d", kBufferTooSmall);
        return std::nullopt;
    }
    // Only one trailing zero byte is removed before the account is copied into the user name.
    if (!item.account.empty() && item.account.back() == 0) {
        item.account.pop_back();
    }
    Credentials credentials;
    credentials.userName.assign(item.account.begin(), item.account.end());
    credentials.password = std::move(item.password);
    // Attributes are decoded only when the item has a generic attribute; otherwise the credentials
    // keep their default attributes.
    if (item.genericAttribute) {
        credentials.attributes = valueFromXml(*item.genericAttribute);
    }
    return credentials;
}

bool KWKeychain::storePassword(const SecureBuffer& password, const std::string& userName, const std::string& service,
                               const Value* attributes)
{
    // The attribute text is built first so that every failure line can show it, with "(null)" when
    // no attributes are given.
    const std::string attributesText = attributes != nullptr ? valueToTextForm(*attributes) : "(null)";
    // The length is checked against the starter's password limit before any store is opened. On
    // refusal the log reports kWriteFailed.
    if (password.size() > authexec::kMaxPasswordLength) {
        logf("Refusing to store a password longer than %zu bytes", authexec::kMaxPasswordLength);
        logf("Did not set xml data:%s Errno:%d", attributesText.c_str(), kWriteFailed);
        return false;
    }
    std::unique_ptr<CredentialStore> store = storeFor(effectiveKind());
    if (!store) {
        logLine("No keychain is available; the password is not stored");
        logf("Did not set xml data:%s Errno:%d", attributesText.c_str(), kNoSuchKeychain);
        return false;
    }
    StoredItem item;
    // Reads any existing item so that a rewrite keeps its other fields. A lookup error other than
    // not-found resets the item to empty, so partial data is never written back.
    const int existing = store->find(service, item);
    if (existing != 0 && existing != kItemNotFound) {
        item = StoredItem {};
    }
    item.account.assign(userName.begin(), userName.end());
    item.password = password;
    // The first write stores the account and password only. If it fails, or if no attributes were
    // given, the function stops here and returns whether this write succeeded.
    int result = store->write(service, item);
    if (result != 0 || attributes == nullptr) {
        logf("Did not set xml data:%s Errno:%d", attributesText.c_str(), result);
        return result == 0;
    }
    // A second write adds the attributes as XML, and the returned result comes from this second
    // write alone.
    item.genericAttribute = valueToXml(*attributes);
    result = store->write(service, item);
    logf("attributes set:%s", attributesText.c_str());
    return result == 0;
}

void KWKeychain::removeItemForService(const std::string& service)
{
    // With no store nothing happens, and the result of remove is not checked.
    if (std::unique_ptr<CredentialStore> store = storeFor(effectiveKind())) {
        store->remove(service);
    }
}

std::optional<KWKeychainItem> KWKeychain::addItemWithData(const std::vector<std::uint8_t>& data, std::uint32_t osType)
{
    std::unique_ptr<CredentialStore> store = storeFor(effectiveKind());
    if (!store) {
        return std::nullopt;
    }
    StoredItem item;
    // The data goes into the password field. Its service name is the four-character form of
    // osType, so two items of the same type share one service name.
    item.password.assign(reinterpret_cast<const char*>(data.data()), data.size());
    const std::string service = fourCharacterCode(osType);
    if (store->write(service, item) != 0) {
        return std::nullopt;
    }
    return KWKeychainItem { service };
}

std::optional<std::vector<std::uint8_t>> KWKeychain::getDataForItem(const KWKeychainItem& keychainItem)
{
    std::unique_ptr<CredentialStore> store = storeFor(effectiveKind());
    StoredItem item;
    if (!store || store->find(keychainItem.service, item) != 0) {
        return std::nullopt;
    }
    // At most kItemDataLimit bytes are returned; longer stored data is cut, not refused.
    const std::size_t size = std::min(item.password.size(), kItemDataLimit);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(item.password.data());
    return std::vector<std::uint8_t>(bytes, bytes + size);
}

} // namespace kw
