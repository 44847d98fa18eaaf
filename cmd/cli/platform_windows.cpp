#include <cstdint>
#include <cwchar>
#include <memory>
#include <vector>

#include <winsock2.h>
#include <mswsock.h>
#include <windows.h>
#include <objbase.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "cmd/cli/platform.h"
#include "pkg/protocol/windows_text.h"

namespace cli::platform {
namespace {

using protocol::windows::narrow;
using protocol::windows::widen;

// An error "op path: reason", in the form users know from Go-style tools.
protocol::Error pathError(std::string_view op, const std::string& path, DWORD code) {
  protocol::ErrorCode ec(static_cast<int>(code), boost::system::system_category());
  return protocol::Error(std::string(op) + " " + path + ": " + protocol::windows::errorText(code), ec);
}

// The folder part of a path: "." for a bare file name.
std::string folderOf(const std::string& path) {
  auto sep = path.find_last_of("\\/");
  if (sep == std::string::npos) return ".";
  if (sep == 0 || (sep == 2 && path[1] == ':')) return path.substr(0, sep + 1);
  return path.substr(0, sep);
}

bool isFolder(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A security descriptor that gives the current user, and no one else, full access; folders
// pass it on to what is made inside them. Null when the user cannot be found.
struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};
using OwnerOnly = std::unique_ptr<void, LocalFreeDeleter>;

OwnerOnly ownerOnlyDescriptor();

// The current user's SID, copied out of the process token; empty when it cannot be read.
std::vector<char> currentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<char> buffer(size ? size : 1);
  bool ok = size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  if (!ok) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const char* bytes = static_cast<const char*>(sid);
  return std::vector<char>(bytes, bytes + GetLengthSid(sid));
}

// Gives an existing folder that the current user owns the owner-only access list, so a folder
// made wider by hand (or by an older program) holds the credentials privately again. A link
// (reparse point) in its place is left as it is.
void tightenOwnFolder(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR current = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                            nullptr, &current) != ERROR_SUCCESS)
    return;
  std::vector<char> user = currentUserSid();
  bool own = !user.empty() && owner && EqualSid(owner, reinterpret_cast<PSID>(user.data()));
  LocalFree(current);
  if (!own) return;
  OwnerOnly descriptor = ownerOnlyDescriptor();
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!descriptor || !GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted) || !present) return;
  SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                        nullptr);
}

OwnerOnly ownerOnlyDescriptor() {
  std::vector<char> user = currentUserSid();
  wchar_t* sid = nullptr;
  if (user.empty() || !ConvertSidToStringSidW(reinterpret_cast<PSID>(user.data()), &sid)) return nullptr;
  std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
  LocalFree(sid);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return nullptr;
  return OwnerOnly(descriptor);
}

// Writes all of data to the file handle.
DWORD writeAll(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(file, data.data(), chunk, &written, nullptr)) return GetLastError();
    data.remove_prefix(written);
  }
  return 0;
}

// A certificate of the system's own kind made from OpenSSL's; null when it cannot be encoded.
PCCERT_CONTEXT toSystemCertificate(X509* certificate) {
  unsigned char* der = nullptr;
  int size = i2d_X509(certificate, &der);
  if (size <= 0) return nullptr;
  PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING, der, static_cast<DWORD>(size));
  OPENSSL_free(der);
  return context;
}

// An in-memory store holding the peer's certificates, for the chain engine to build from.
HCERTSTORE peerCertificateStore(STACK_OF(X509)* certificates) {
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  for (int i = 0; store && certificates && i < sk_X509_num(certificates); ++i) {
    PCCERT_CONTEXT certificate = toSystemCertificate(sk_X509_value(certificates, i));
    if (!certificate) continue;
    CertAddCertificateContextToStore(store, certificate, CERT_STORE_ADD_ALWAYS, nullptr);
    CertFreeCertificateContext(certificate);
  }
  return store;
}

// True when the certificate (by its SHA-1 thumbprint, as Windows files it) is in the user's or
// the machine's "Disallowed" store.
bool inDisallowedStore(PCCERT_CONTEXT certificate) {
  HCERTSTORE disallowed = CertOpenSystemStoreW(0, L"Disallowed");
  if (!disallowed) return false;
  BYTE thumbprint[20];
  DWORD size = sizeof thumbprint;
  bool found = false;
  if (CertGetCertificateContextProperty(certificate, CERT_SHA1_HASH_PROP_ID, thumbprint, &size)) {
    CRYPT_HASH_BLOB hash{size, thumbprint};
    PCCERT_CONTEXT match =
        CertFindCertificateInStore(disallowed, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hash, nullptr);
    found = match != nullptr;
    if (match) CertFreeCertificateContext(match);
  }
  CertCloseStore(disallowed, 0);
  return found;
}

// True when a certificate of the chain is in the "Disallowed" store. The chain engine reports
// explicit distrust itself on current Windows; this holds where it does not.
bool chainHasDisallowed(PCCERT_CHAIN_CONTEXT chain) {
  for (DWORD c = 0; c < chain->cChain; ++c)
    for (DWORD e = 0; e < chain->rgpChain[c]->cElement; ++e)
      if (inDisallowedStore(chain->rgpChain[c]->rgpElement[e]->pCertContext)) return true;
  return false;
}

// What makes a chain unfit whatever the policy says: not every policy implementation (Wine's
// among them) reports a chain that ends at no trusted root. Revocation is not asked for.
constexpr DWORD kChainFaults = CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_REVOKED |
                               CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_NOT_VALID_FOR_USAGE |
                               CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_CYCLIC | CERT_TRUST_INVALID_EXTENSION |
                               CERT_TRUST_INVALID_POLICY_CONSTRAINTS | CERT_TRUST_INVALID_BASIC_CONSTRAINTS |
                               CERT_TRUST_INVALID_NAME_CONSTRAINTS | CERT_TRUST_IS_PARTIAL_CHAIN |
                               CERT_TRUST_IS_EXPLICIT_DISTRUST | CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT;

// SECURITY_FLAG_IGNORE_CERT_CN_INVALID of wininet.h and winhttp.h, neither of which we use.
constexpr DWORD kIgnoreNameMismatch = 0x00001000;

// The SSL policy for a server, as Windows programs check it. The host is matched by the caller,
// by subjectAltName only: the chain engine's own match also takes the subject's CN, and some
// versions (Wine's among them) match no IP address.
bool sslPolicyAccepts(PCCERT_CHAIN_CONTEXT chain) {
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = kIgnoreNameMismatch;
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  return CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) && status.dwError == 0;
}

}  // namespace

std::vector<std::string> commandLine(int argc, char** argv) {
  // The narrow argv is in the ANSI code page and loses what it cannot show; the UTF-16 command
  // line has every character.
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(narrow(wide[i]));
  LocalFree(wide);
  return args;
}

std::optional<std::string> homeDirectory() {
  if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile && *profile) return narrow(profile);
  wchar_t* folder = nullptr;
  if (SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &folder) != S_OK) {
    CoTaskMemFree(folder);
    return std::nullopt;
  }
  std::string home = narrow(folder);
  CoTaskMemFree(folder);
  return home;
}

char pathSeparator() { return '\\'; }

void openBrowser(const std::string& url) {
  // VANDREL_BROWSER names another opener (tests use a recording one); it gets the URL as its
  // only argument. Neither is waited for, and the opener gets no console of ours.
  const wchar_t* opener = _wgetenv(L"VANDREL_BROWSER");
  std::wstring wideUrl = widen(url);
  if (!opener || !*opener) {
    // The handler of a URL may be a shell extension that is reached through COM, so COM is set
    // up on this thread first, as Windows asks of every ShellExecute caller.
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    ShellExecuteW(nullptr, L"open", wideUrl.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (SUCCEEDED(com)) CoUninitialize();
    return;
  }
  std::wstring command = L"\"" + std::wstring(opener) + L"\" \"" + wideUrl + L"\"";
  // Its standard handles are the NUL device, and nothing else of ours is handed down (our
  // sockets are inheritable): whatever it prints never mixes with our own lines.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) return;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::unique_ptr<char[]> storage(new char[size]);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
  bool limited = InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
                 UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &nul, sizeof nul,
                                           nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = startup.StartupInfo.hStdOutput = startup.StartupInfo.hStdError = nul;
  startup.lpAttributeList = limited ? attributes : nullptr;
  PROCESS_INFORMATION process{};
  if (limited && CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                nullptr, &startup.StartupInfo, &process)) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  if (limited) DeleteProcThreadAttributeList(attributes);
  CloseHandle(nul);
}

void raiseOpenFileLimit() {
  // Sockets on Windows have no per-process descriptor limit to raise.
}

namespace {

// Makes the folder and any missing parents with the owner-only access list; existing ones are
// left as they are.
protocol::Result<void> makeMissingFolders(const std::string& path) {
  std::wstring wide = widen(path);
  if (path.empty() || isFolder(wide)) return {};
  std::string parent = folderOf(path);
  if (parent != path && parent != "." && parent.size() > 3) {
    auto made = makeMissingFolders(parent);
    if (!made) return made;
  }
  OwnerOnly descriptor = ownerOnlyDescriptor();
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  if (!CreateDirectoryW(wide.c_str(), descriptor ? &attributes : nullptr)) {
    DWORD err = GetLastError();
    if (isFolder(wide)) return {};  // made meanwhile by someone else
    return pathError("mkdir", path, err);
  }
  return {};
}

}  // namespace

protocol::Result<void> makePrivateFolders(const std::string& path) {
  // Only the folder itself is tightened: its parents (the profile folder) keep their own list.
  if (!path.empty() && isFolder(widen(path))) {
    tightenOwnFolder(widen(path));
    return {};
  }
  return makeMissingFolders(path);
}

protocol::Result<void> checkOwnFolder(const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(widen(path).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                            nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return {};  // missing or unreadable: the file operation fails on its own
  std::vector<char> user = currentUserSid();
  // As ssh for Windows does, the administrators and the system count as trusted owners.
  bool trusted = !owner || (!user.empty() && EqualSid(owner, reinterpret_cast<PSID>(user.data()))) ||
                 IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || IsWellKnownSid(owner, WinLocalSystemSid);
  LocalFree(descriptor);
  if (trusted) return {};
  return protocol::Error("folder " + path + " is owned by another user");
}

protocol::Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes) {
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return pathError("open", path, GetLastError());
  if (GetFileType(file) != FILE_TYPE_DISK) {  // a pipe or a device, never a credentials file
    CloseHandle(file);
    return protocol::Error("read " + path + ": not a regular file");
  }
  std::string content;
  char buf[4096];
  for (;;) {
    if (content.size() > maxBytes) {
      CloseHandle(file);
      return protocol::Error("read " + path + ": file larger than " + std::to_string(maxBytes) + " bytes");
    }
    DWORD n = 0;
    if (!ReadFile(file, buf, sizeof buf, &n, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(file);
      return pathError("read", path, err);
    }
    if (n == 0) break;
    content.append(buf, n);
  }
  CloseHandle(file);
  return content;
}

protocol::Result<void> replaceFilePrivately(const std::string& path, std::string_view content) {
  // The new content goes to a file only its owner can open, next to the old one, and is then
  // moved over it: a failure at any point leaves the previous file as it was.
  OwnerOnly descriptor = ownerOnlyDescriptor();
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  std::wstring target = widen(path);
  std::wstring temp;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (unsigned attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    temp = target + L"." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(GetTickCount64() + attempt);
    file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, descriptor ? &attributes : nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) return pathError("open", path, GetLastError());
  DWORD err = writeAll(file, content);
  const char* op = "write";
  if (!err && !FlushFileBuffers(file)) err = GetLastError();
  CloseHandle(file);
  if (!err && !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    err = GetLastError();
    op = "rename";
  }
  if (err) {
    DeleteFileW(temp.c_str());
    return pathError(op, path, err);
  }
  return {};
}

protocol::Result<bool> removeFile(const std::string& path) {
  std::wstring wide = widen(path);
  if (DeleteFileW(wide.c_str())) return true;
  DWORD err = GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
  if (isFolder(wide)) {  // an empty folder is removed like a file
    if (RemoveDirectoryW(wide.c_str())) return true;
    err = GetLastError();
  }
  return pathError("remove", path, err);
}

void prepareListener(boost::asio::ip::tcp::acceptor& acceptor) {
  // On Windows SO_REUSEADDR would let another program bind the same port and take the
  // connections meant for us; exclusive use is the safe form.
  BOOL on = TRUE;
  ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
               sizeof on);
}

void ignoreUdpResets(boost::asio::ip::udp::socket& socket) {
  // Windows reports an ICMP port-unreachable for an earlier send as a failed receive
  // (WSAECONNRESET) unless this is turned off.
  BOOL report = FALSE;
  DWORD returned = 0;
  ::WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
             nullptr);
}

void initTls() {
  // Before libcurl or anything else initialises OpenSSL, which would read the configuration
  // file at the compiled-in path; once initialised without it, later requests to load it are
  // no-ops.
  constexpr std::uint64_t kNoConfig = OPENSSL_INIT_NO_LOAD_CONFIG;
  OPENSSL_init_crypto(kNoConfig, nullptr);
  OPENSSL_init_ssl(kNoConfig, nullptr);
}

void loadOpenSslRoots(ssl_ctx_st* context) {
  // Only what the variables name, never OpenSSL's compiled-in default file or folder. A file or
  // folder that does not exist adds nothing (a Unix-style value names no folder on Windows).
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  if (const wchar_t* file = _wgetenv(L"SSL_CERT_FILE"); file && *file)
    X509_STORE_load_file(store, narrow(file).c_str());
  if (const wchar_t* folders = _wgetenv(L"SSL_CERT_DIR"); folders && *folders) {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (lookup) X509_LOOKUP_add_dir(lookup, narrow(folders).c_str(), X509_FILETYPE_PEM);
  }
  ERR_clear_error();  // a missing file is no error of the handshakes to come
}

bool systemTrustsChain(x509_st* leaf, stack_st_X509* untrusted) {
  PCCERT_CONTEXT certificate = toSystemCertificate(leaf);
  HCERTSTORE peer = peerCertificateStore(untrusted);
  if (!certificate || !peer) {
    if (certificate) CertFreeCertificateContext(certificate);
    if (peer) CertCloseStore(peer, 0);
    return false;
  }
  LPSTR serverAuth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
  CERT_CHAIN_PARA parameters{};
  parameters.cbSize = sizeof parameters;
  parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
  parameters.RequestedUsage.Usage.rgpszUsageIdentifier = &serverAuth;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  bool trusted = CertGetCertificateChain(nullptr, certificate, nullptr, peer, &parameters, 0, nullptr, &chain) &&
                 !(chain->TrustStatus.dwErrorStatus & kChainFaults) && sslPolicyAccepts(chain) &&
                 !chainHasDisallowed(chain);
  if (chain) CertFreeCertificateChain(chain);
  CertCloseStore(peer, 0);
  CertFreeCertificateContext(certificate);
  return trusted;
}

bool systemDistrusts(x509_st* certificate) {
  PCCERT_CONTEXT context = toSystemCertificate(certificate);
  if (!context) return false;
  bool distrusted = inDisallowedStore(context);
  CertFreeCertificateContext(context);
  return distrusted;
}

}  // namespace cli::platform
