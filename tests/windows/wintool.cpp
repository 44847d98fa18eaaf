// Helpers of the Windows tests, for what Wine offers no command for:
//   wintool add-cert <store> <certificate.pem>
//                                        adds the certificate to the user's system store of that
//                                        name ("Root", "CA", "Disallowed"), as an administrator
//                                        trusting (or distrusting) a company CA would
//   wintool codepage <code page> <result file> <program> [args...]
//                                        sets the console's output code page, runs the program
//                                        in the same console and writes "status <program's exit
//                                        status> code page <the console's code page after it>"
//                                        to the result file (the console itself is a terminal
//                                        full of control sequences). Under Wine the console is
//                                        the terminal Wine was started in.
//   wintool with-profile <folder> <program> [args...]
//                                        runs the program with USERPROFILE set to the folder
//                                        (Wine sets it from its prefix for programs it starts)
//                                        and ends with the program's exit status
//   wintool run-registered <HKLM or HKCU> <key> <value>
//                                        reads a command line from the registry value, prints it,
//                                        runs it exactly as written and ends with its exit status,
//                                        as a management tool runs an uninstall entry's command
//   wintool window                       makes a window and ends: status 0 when one could be
//                                        made (under Wine: once the X server's desktop is up)
//   wintool <http or https address>      stands in for a browser opened with the address: it
//                                        stays for two minutes (tests end it sooner)
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cwchar>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

int addCertificate(const wchar_t* storeName, const wchar_t* path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream pem;
  pem << file.rdbuf();
  std::string text = pem.str();
  DWORD size = 0;
  if (!CryptStringToBinaryA(text.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
    std::fprintf(stderr, "wintool: no PEM certificate in the file\n");
    return 1;
  }
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(text.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr);
  if (!CertAddEncodedCertificateToSystemStoreW(storeName, der.data(), size)) {
    std::fprintf(stderr, "wintool: the certificate was not added (error %lu)\n", GetLastError());
    return 1;
  }
  return 0;
}

// Runs the command line as written and returns its exit status.
int runCommand(std::wstring command) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    std::fprintf(stderr, "wintool: cannot start the program (error %lu)\n", GetLastError());
    return 1;
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hProcess);
  return static_cast<int>(status);
}

// Runs the command line made of argv[first...] and returns its exit status.
int runToEnd(int argc, wchar_t** argv, int first) {
  std::wstring command;
  for (int i = first; i < argc; ++i) {
    if (i > first) command += L' ';
    command += L'"';
    command += argv[i];
    command += L'"';
  }
  return runCommand(command);
}

int runRegistered(const std::wstring& root, const wchar_t* key, const wchar_t* value) {
  HKEY hive = root == L"HKLM" ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  wchar_t command[4096];
  DWORD size = sizeof command;
  LSTATUS status = RegGetValueW(hive, key, value, RRF_RT_REG_SZ, nullptr, command, &size);
  if (status != ERROR_SUCCESS) {
    std::fprintf(stderr, "wintool: cannot read the value (error %ld)\n", static_cast<long>(status));
    return 1;
  }
  std::printf("%ls\n", command);
  std::fflush(stdout);
  return runCommand(command);
}

int makeWindow() {
  HWND window = CreateWindowExW(0, L"STATIC", L"wintool", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  if (!window) {
    std::fprintf(stderr, "wintool: no window (error %lu)\n", GetLastError());
    return 1;
  }
  DestroyWindow(window);
  return 0;
}

int withProfile(int argc, wchar_t** argv) {
  SetEnvironmentVariableW(L"USERPROFILE", argv[2]);
  // Everything after the folder is the program's command line, as this program got it.
  return runToEnd(argc, argv, 3);
}

int codePageAfter(int argc, wchar_t** argv) {
  if (!SetConsoleOutputCP(static_cast<UINT>(std::wcstoul(argv[2], nullptr, 10)))) {
    std::fprintf(stderr, "wintool: cannot set the code page (error %lu)\n", GetLastError());
    return 1;
  }
  int status = runToEnd(argc, argv, 4);
  FILE* result = _wfopen(argv[3], L"w");
  if (!result) return 1;
  std::fprintf(result, "status %d code page %u\n", status, GetConsoleOutputCP());
  std::fclose(result);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 4 && std::wstring(argv[1]) == L"add-cert") return addCertificate(argv[2], argv[3]);
  if (argc >= 4 && std::wstring(argv[1]) == L"with-profile") return withProfile(argc, argv);
  if (argc == 2 && std::wstring(argv[1]).starts_with(L"http")) {
    Sleep(120000);
    return 0;
  }
  if (argc == 2 && std::wstring(argv[1]) == L"window") return makeWindow();
  if (argc == 5 && std::wstring(argv[1]) == L"run-registered") return runRegistered(argv[2], argv[3], argv[4]);
  if (argc >= 5 && std::wstring(argv[1]) == L"codepage") return codePageAfter(argc, argv);
  std::fprintf(stderr, "usage: wintool add-cert <store> <certificate.pem> | with-profile <folder> <program> "
                       "[args...] | codepage <code page> <result file> <program> [args...] | run-registered <HKLM or HKCU> <key> "
                       "<value> | window | <url>\n");
  return 2;
}
