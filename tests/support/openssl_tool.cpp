/*
 * Checks the envelope cipher against the openssl command-line tool by starting it as a child
 * process. Each call writes its input to a temporary file in the work folder and runs openssl with
 * -in and -out. It reads the output file only when openssl exits with 0, and then removes both
 * files. The key is passed as raw hex through -K, built from the password by EnvelopeKeyHex, so
 * openssl derives no key of its own.
 */
#include "tests/support/openssl_tool.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace kestrum::testing {

namespace {

// An absolute path, because posix_spawn, unlike posix_spawnp, does not search PATH.
constexpr const char* kOpenssl = "/usr/bin/openssl";

// Returns the program's exit status, or -1 when it could not be started, could not be waited for,
// or ended on a signal.
int RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> EncArgs(std::string_view APassword, bool ADecrypt, bool ABase64) {
  std::vector<std::string> args{"enc"};
  if (ADecrypt) args.push_back("-d");
  // ECB uses no IV, so -K alone fixes the cipher; giving the key in hex skips openssl's own
  // password-based key derivation.
  args.insert(args.end(), {"-aes-128-ecb", "-K", EnvelopeKeyHex(APassword)});
  // With -a the cipher side is Base64, and -A keeps it on a single line with no line breaks.
  if (ABase64) args.insert(args.end(), {"-a", "-A"});
  return args;
}

}  // namespace

std::string EnvelopeKeyHex(std::string_view APassword) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < 16; ++i) {
    // Passwords longer than 16 bytes are cut to 16, and shorter ones are padded with 0x01. For
    // example, "ab" gives "6162" followed by "01" fourteen times.
    const auto byte = i < APassword.size() ? static_cast<unsigned char>(APassword[i]) : 0x01;
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0x0F];
  }
  return hex;
}

std::optional<std::string> RunOpensslFilter(const std::vector<std::string>& AArgs, std::string_view AInput,
                                            const std::string& AWorkFolder) {
  static std::atomic<int> counter{0};
  // The process id and an atomic counter give each call its own file names, so parallel tests or
  // processes sharing a folder do not overwrite each other's files.
  const std::string stem = AWorkFolder + "/openssl-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  const std::string in = stem + ".in";
  const std::string out = stem + ".out";
  {
    // The file is closed at the end of this scope, so all input bytes are written out before
    // openssl opens it.
    std::ofstream file(in, std::ios::binary | std::ios::trunc);
    file.write(AInput.data(), static_cast<std::streamsize>(AInput.size()));
  }
  std::vector<std::string> argv{kOpenssl};
  argv.insert(argv.end(), AArgs.begin(), AArgs.end());
  argv.insert(argv.end(), {"-in", in, "-out", out});
  const int code = RunProgram(argv);
  std::optional<std::string> result;
  // On a non-zero exit the output file may be missing or partial, so it is not read and the result
  // stays nullopt.
  if (code == 0) {
    std::ifstream file(out, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    result = text.str();
  }
  // The error_code overloads keep removal from throwing when a file, such as the output after a
  // failed run, does not exist.
  std::error_code ec;
  std::filesystem::remove(in, ec);
  std::filesystem::remove(out, ec);
  return result;
}

std::optional<std::string> OpensslEncrypt(std::string_view APlain, std::string_view APassword,
                                          const std::string& AWorkFolder, bool ABase64) {
  return RunOpensslFilter(EncArgs(APassword, false, ABase64), APlain, AWorkFolder);
}

std::optional<std::string> OpensslDecrypt(std::string_view ACipher, std::string_view APassword,
                                          const std::string& AWorkFolder, bool ABase64) {
  return RunOpensslFilter(EncArgs(APassword, true, ABase64), ACipher, AWorkFolder);
}

}  // namespace kestrum::testing
