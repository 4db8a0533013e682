// The chosen pairing file as the check reads it from disk: its size, the kinds of file that are
// never opened, and the platform's text when it cannot be read.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "pairing/PairingFile.h"
#include "posix/PosixPairingFileReader.h"
#include "tests/pairing/TestCertificates.h"

namespace orvelle {
namespace {

using test::makeCertificate;
using test::pairingJson;
using test::quoted;
using test::TestCertificate;
using test::validToken;

const PosixPairingFileReader reader{};

class PairingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvelle-pairing-file-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    const std::string command = "rm -rf '" + folder_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  std::string path(const std::string& name) const { return folder_ + "/" + name; }
  std::string write(const std::string& name, const std::string& bytes) const {
    std::ofstream out(path(name), std::ios::binary);
    out << bytes;
    return path(name);
  }
  // A valid pairing file padded with trailing white space to exactly `size` bytes.
  static std::string validFileOfSize(const TestCertificate& certificate, std::size_t size) {
    std::string text = pairingJson({{"host", quoted("kit.local")},
                                    {"token", quoted(validToken)},
                                    {"certificate", quoted(certificate.pem("\n"))}});
    text.resize(size, ' ');
    return text;
  }

  std::string folder_;
};

TEST_F(PairingFileTest, SizeRuleAtItsBoundary) {
  const TestCertificate certificate = makeCertificate();
  const std::string largest = validFileOfSize(certificate, 65536);
  const PairingCheck allowed = checkPairingFile(write("largest.json", largest), reader);
  ASSERT_TRUE(std::holds_alternative<AcceptedPairing>(allowed))
      << std::get<PairingError>(allowed).description;
  EXPECT_EQ(std::get<AcceptedPairing>(allowed).bytes, largest);

  // One byte more is refused by its size, though its content would pass.
  const PairingCheck tooLarge =
      checkPairingFile(write("too-large.json", validFileOfSize(certificate, 65537)), reader);
  EXPECT_EQ(std::get<PairingError>(tooLarge).kind, PairingError::Kind::corruptFile);

  // A huge sparse file is refused at once, unread.
  const std::string huge = path("huge.json");
  {
    const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 32), 0);
    ::close(fd);
  }
  EXPECT_EQ(std::get<PairingError>(checkPairingFile(huge, reader)),
            (PairingError{PairingError::Kind::corruptFile, corruptFileDescription}));
}

TEST_F(PairingFileTest, FilesThatReportNoSizeAreRead) {
  // Kernel files report a size of 0 and still have content.
  const std::string kernelFile = "/proc/sys/kernel/pid_max";
  struct stat info {};
  if (::stat(kernelFile.c_str(), &info) != 0 || info.st_size != 0) {
    GTEST_SKIP() << kernelFile << " is not a zero-size file here";
  }
  const PairingCheck result = checkPairingFile(kernelFile, reader);
  const auto& error = std::get<PairingError>(result);
  EXPECT_EQ(error.kind, PairingError::Kind::reader);
  // A top-level number was read, not an empty input; the file is named as it is shown.
  EXPECT_EQ(error.description,
            std::get<PairingError>(checkPairingText("4194304\n", reader, "pid_max")).description);
}

TEST_F(PairingFileTest, FileErrorsKeepThePlatformsText) {
  ASSERT_EQ(::mkfifo(path("pipe.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(path("folder.json").c_str(), 0700), 0);
  struct Expectation {
    std::string path;
    std::string textPart;
  };
  const std::vector<Expectation> cases{
      {path("missing.json"), g_strerror(ENOENT)}, {path("folder.json"), g_strerror(EISDIR)},
      {path("pipe.json"), "not a regular file"},  // and no wait for a writer
      {"/dev/null", "not a regular file"},        {"/dev/zero", "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const PairingCheck result = checkPairingFile(c.path, reader);
    const auto* error = std::get_if<PairingError>(&result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, PairingError::Kind::file);
    EXPECT_NE(error->description.find(c.textPart), std::string::npos) << error->description;
    EXPECT_NE(error->description.find(c.path), std::string::npos) << error->description;
  }
}

TEST_F(PairingFileTest, RuleViolationsSayNothingAboutTheFileOrTheRule) {
  const std::string chosen = write("secret-name.json", "{\"host\": \"\"}");
  const PairingCheck result = checkPairingFile(chosen, reader);
  const auto& error = std::get<PairingError>(result);
  EXPECT_EQ(error.kind, PairingError::Kind::corruptFile);
  EXPECT_EQ(error.description.find("secret-name"), std::string::npos);
  EXPECT_EQ(error.description.find("host"), std::string::npos);
}

}  // namespace
}  // namespace orvelle
