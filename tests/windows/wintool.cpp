// Helpers of the Windows tests, for what Wine offers no command for:
//   wintool add-root <certificate.pem>   adds the certificate to the Windows "Root" store, as an
//                                        administrator trusting a company CA would
//   wintool with-profile <folder> <program> [args...]
//                                        runs the program with USERPROFILE set to the folder
//                                        (Wine sets it from its prefix for programs it starts)
//                                        and ends with the program's exit status
//   wintool <http or https address>      stands in for a browser opened with the address: it
//                                        stays for two minutes (tests end it sooner)
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

int addRoot(const wchar_t* path) {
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
  if (!CertAddEncodedCertificateToSystemStoreW(L"Root", der.data(), size)) {
    std::fprintf(stderr, "wintool: the certificate was not added (error %lu)\n", GetLastError());
    return 1;
  }
  return 0;
}

int withProfile(int argc, wchar_t** argv) {
  SetEnvironmentVariableW(L"USERPROFILE", argv[2]);
  // Everything after the folder is the program's command line, as this program got it.
  std::wstring command;
  for (int i = 3; i < argc; ++i) {
    if (i > 3) command += L' ';
    command += L'"';
    command += argv[i];
    command += L'"';
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    std::fprintf(stderr, "wintool: cannot start the program (error %lu)\n", GetLastError());
    return 1;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  return static_cast<int>(status);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"add-root") return addRoot(argv[2]);
  if (argc >= 4 && std::wstring(argv[1]) == L"with-profile") return withProfile(argc, argv);
  if (argc == 2 && std::wstring(argv[1]).starts_with(L"http")) {
    Sleep(120000);
    return 0;
  }
  std::fprintf(stderr, "usage: wintool add-root <certificate.pem> | with-profile <folder> <program> [args...]\n");
  return 2;
}
