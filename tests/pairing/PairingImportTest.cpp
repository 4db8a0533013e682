/*
 * Runs the import against a temporary folder tree and checks what is left on disk (names, exact
 * permission bits, contents) together with the outcome reported. The fixture's importFile gives
 * the store a factory for ObservedFileOperations, which notes each step in a shared Observations
 * object, fails at a chosen step if told to, and otherwise passes the call to the POSIX
 * implementation. A test that needs these notes keeps its own pointer to them and reads them after
 * the run. Outcomes collect in alerts in call order, so comparing the whole vector also proves
 * that a run gave exactly one.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "pairing/PairingFile.h"
#include "pairing/PairingImport.h"
#include "posix/PosixPairingFileOperations.h"
#include "posix/PosixPairingFileReader.h"
#include "tests/pairing/TestCertificates.h"

namespace orvelle {
namespace {

namespace fs = std::filesystem;
using test::makeCertificate;
using test::pairingJson;
using test::quoted;
using test::TestCertificate;
using test::validToken;

using Alert = PairingOutcome;

const Alert paired{"Kit paired", "Scan for boards to connect to the kit."};
// The message never varies, only the informative text does, so comparing a whole outcome with this
// also pins the exact error string of a failed step.
Alert failed(const std::string& informative) {
  return {"Could not import the kit pairing file", informative};
}

// Listed in the order a run goes through them; none, the default, makes nothing fail.
enum class Step { none, openKitsFolder, createFolder, writeFile, restrictToOwner, moveIntoPlace };

// What the file steps of one run saw on disk, and the one step made to fail.
struct Observations {
  Step failAt = Step::none;
  // Runs only after the real folder was made, with its full path, so a test can tamper with it
  // before the write.
  std::function<void(const std::string& stagingPath)> afterCreateFolder;

  std::string kitsFolder;
  std::vector<std::string> stagingNames;
  // Both modes stay empty if their step was never reached or the path was absent, and an empty
  // optional equals no mode, so the checks fail instead of passing by accident.
  std::optional<mode_t> stagingFolderMode;
  std::optional<mode_t> movedFileMode;
  int removals = 0;
};

// lstat reports on a link itself, not on its target. The mask drops the file type and keeps the
// permission and special bits: a regular file's 0100600 becomes 0600.
std::optional<mode_t> modeIfPresent(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_mode & 07777;
}

// The real file operations, observed, and failing at one step if asked to.
class ObservedFileOperations : public PairingFileOperations {
 public:
  explicit ObservedFileOperations(std::shared_ptr<Observations> seen) : seen_(std::move(seen)) {}

  FileOperationError openKitsFolder(const std::string& path) override {
    // Noted before the injected failure. inKits builds its paths from this value, so this step has
    // to come before the others.
    seen_->kitsFolder = path;
    if (seen_->failAt == Step::openKitsFolder) return "Permission denied (injected)";
    return real_->openKitsFolder(path);
  }
  FileOperationError createFolder(const std::string& name) override {
    // The name is kept even when the step then fails; removals, not this list, tells whether
    // clean-up ran.
    seen_->stagingNames.push_back(name);
    if (seen_->failAt == Step::createFolder) return "Read-only file system (injected)";
    auto error = real_->createFolder(name);
    if (!error && seen_->afterCreateFolder) seen_->afterCreateFolder(inKits(name));
    return error;
  }
  FileOperationError writeFile(const std::string& folder, const std::string& name,
                               const std::string& bytes) override {
    // Looked up before any bytes are written, to show that the folder is already private when the
    // content arrives.
    seen_->stagingFolderMode = modeIfPresent(inKits(folder));
    if (seen_->failAt == Step::writeFile) {
      // A disk that fills up half way: some bytes arrive, then the write fails.
      real_->writeFile(folder, name, bytes.substr(0, bytes.size() / 2));
      // The half file stays in the staging folder, so the test can show that it neither reaches
      // the target nor outlives the clean-up.
      return "No space left on device (injected)";
    }
    return real_->writeFile(folder, name, bytes);
  }
  FileOperationError restrictToOwner(const std::string& folder, const std::string& name) override {
    if (seen_->failAt == Step::restrictToOwner) return "Operation not permitted (injected)";
    return real_->restrictToOwner(folder, name);
  }
  FileOperationError moveIntoPlace(const std::string& folder, const std::string& name,
                                   const std::string& target) override {
    // The mode has to be read at the staging path before the move; read at the target afterwards,
    // it would not show whether the file was private before it became visible there.
    seen_->movedFileMode = modeIfPresent(inKits(folder + "/" + name));
    if (seen_->failAt == Step::moveIntoPlace) return "Input/output error (injected)";
    return real_->moveIntoPlace(folder, name, target);
  }
  void removeFolder(const std::string& name) override {
    // Counted and then really done, so tests can check both the call and the empty place it
    // leaves.
    ++seen_->removals;
    real_->removeFolder(name);
  }

 private:
  std::string inKits(const std::string& name) const { return seen_->kitsFolder + "/" + name; }

  std::shared_ptr<Observations> seen_;
  std::unique_ptr<PairingFileOperations> real_ = makePosixPairingFileOperations();
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A missing path gives 0, which differs from every mode the tests expect, so it shows up as an
// ordinary mismatch.
mode_t modeOf(const std::string& path) { return modeIfPresent(path).value_or(0); }

// Staging folders lie beside the stored files, so comparing this set with the expected names also
// reveals a leftover one. A missing folder throws, which fails the test.
std::set<std::string> entriesOf(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class PairingImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/orvelle-pairing-import-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    dataFolder = root_ + "/data";  // missing until an import needs it
    kitsFolder = dataFolder + "/orvelle/kits";
    // Kept outside the data folder, so that choosing a file never creates any part of the tree an
    // import is expected to create.
    ASSERT_EQ(::mkdir((root_ + "/chosen").c_str(), 0700), 0);
  }
  void TearDown() override {
    // With an error code the call reports failure without throwing, so tear-down cannot hide the
    // result of the test.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // A pairing file the user can choose, with this certificate and host.
  std::string chosenFile(const TestCertificate& certificate, const std::string& host) {
    // The counter gives 1.json, 2.json and so on, so a later choice leaves an earlier file intact
    // for comparison.
    const std::string path = root_ + "/chosen/" + std::to_string(++files_) + ".json";
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the path is returned. The CRLF line ends and the extra nested member would expose a copy
    // that was rebuilt from parsed values instead of taken byte for byte.
    std::ofstream(path, std::ios::binary)
        << pairingJson({{"host", quoted(host)},
                        {"token", quoted(validToken)},
                        {"certificate", quoted(certificate.pem("\r\n"))},
                        {"note", "[1, {\"kept\": true}]"}});
    return path;
  }

  // One run after the user chose `path`; its outcome is kept in `alerts`.
  void importFile(const std::string& path,
                  std::shared_ptr<Observations> seen = std::make_shared<Observations>()) {
    // The lambda holds its own reference to the observations. Each run gets a new store, so
    // nothing carries over between imports but the files on disk.
    PairingStore store{[seen] { return std::make_unique<ObservedFileOperations>(seen); },
                       dataFolder, &reader_};
    alerts.push_back(importPairingFile(path, store));
  }

  // The name comes from the DER bytes alone, so the same certificate with another host maps to the
  // same path.
  std::string storedPath(const TestCertificate& certificate) const {
    return kitsFolder + "/" + storedName(certificate.der);
  }

  std::vector<Alert> alerts;
  std::string dataFolder;
  std::string kitsFolder;

 private:
  std::string root_;
  int files_ = 0;
  PosixPairingFileReader reader_;
};

TEST(PairingImportWithoutPlatform, ReadsAndWritesNothing) {
  // The programming mistake is said as a critical; the run still gets its one alert.
  const PairingOutcome outcome = importPairingFile("/nonexistent.json", PairingStore{});
  EXPECT_EQ(outcome.message, "Could not import the kit pairing file");
}

TEST_F(PairingImportTest, FirstImportCreatesTheFoldersAndAPrivateCopy) {
  const TestCertificate certificate = makeCertificate();
  const std::string chosen = chosenFile(certificate, "kit.local");
  auto files = std::make_shared<Observations>();
  importFile(chosen, files);

  EXPECT_EQ(alerts, std::vector<Alert>{paired});
  for (const std::string& folder : {dataFolder, dataFolder + "/orvelle", kitsFolder}) {
    EXPECT_EQ(modeOf(folder), 0700u) << folder;
  }
  const std::string stored = storedPath(certificate);
  // A single entry proves two things: the file has its expected name, and the staging folder is
  // gone.
  EXPECT_EQ(entriesOf(kitsFolder), std::set<std::string>{storedName(certificate.der)});
  EXPECT_EQ(modeOf(stored), 0600u);
  EXPECT_EQ(readAll(stored), readAll(chosen));

  // The staging folder: a fresh upper-case UUID, 0700, and the file 0600 before it moved.
  ASSERT_EQ(files->stagingNames.size(), 1u);
  // The third group starts with 4 and the fourth with 8, 9, A or B, as in a random (version 4)
  // UUID.
  EXPECT_TRUE(std::regex_match(
      files->stagingNames[0],
      std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << files->stagingNames[0];
  EXPECT_EQ(files->stagingFolderMode, 0700u);
  EXPECT_EQ(files->movedFileMode, 0600u);
  EXPECT_EQ(files->removals, 1);
}

TEST_F(PairingImportTest, ModesAreExactWhateverTheUmask) {
  const TestCertificate certificate = makeCertificate();
  // This mask would turn a requested 0700 into 0500 and 0600 into 0400, so the expected modes
  // appear only if they are set explicitly. The chosen file is also created under it, but its
  // owner can still read it. The mask belongs to the whole process, so it is put back before any
  // check.
  const mode_t previous = ::umask(0277);
  importFile(chosenFile(certificate, "kit.local"));
  ::umask(previous);
  EXPECT_EQ(alerts, std::vector<Alert>{paired});
  EXPECT_EQ(modeOf(kitsFolder), 0700u);
  EXPECT_EQ(modeOf(storedPath(certificate)), 0600u);
}

TEST_F(PairingImportTest, SameCertificateReplacesAndAnotherOneAdds) {
  const TestCertificate first = makeCertificate();
  const TestCertificate second = makeCertificate();
  auto one = std::make_shared<Observations>();
  auto two = std::make_shared<Observations>();
  auto three = std::make_shared<Observations>();
  importFile(chosenFile(first, "old.local"), one);
  // Same certificate, different host: the target path is the same but the bytes differ, so a
  // skipped replacement would be noticed.
  const std::string replacement = chosenFile(first, "new.local");
  importFile(replacement, two);
  EXPECT_EQ(entriesOf(kitsFolder), std::set<std::string>{storedName(first.der)});
  EXPECT_EQ(readAll(storedPath(first)), readAll(replacement));
  EXPECT_EQ(modeOf(storedPath(first)), 0600u);

  const std::string another = chosenFile(second, "other.local");
  importFile(another, three);
  EXPECT_EQ(entriesOf(kitsFolder),
            (std::set<std::string>{storedName(first.der), storedName(second.der)}));
  EXPECT_EQ(readAll(storedPath(first)), readAll(replacement));
  EXPECT_EQ(readAll(storedPath(second)), readAll(another));
  EXPECT_EQ(alerts, (std::vector<Alert>{paired, paired, paired}));
  // Runs never share a staging folder.
  EXPECT_EQ((std::set<std::string>{one->stagingNames.at(0), two->stagingNames.at(0),
                                   three->stagingNames.at(0)})
                .size(),
            3u);
}

TEST_F(PairingImportTest, ExistingFoldersKeepTheirPermissions) {
  ASSERT_EQ(::mkdir(dataFolder.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dataFolder + "/orvelle").c_str(), 0750), 0);
  ASSERT_EQ(::mkdir(kitsFolder.c_str(), 0755), 0);
  // mkdir applies the umask and chmod does not, so the 0755 expected below is exact.
  ASSERT_EQ(::chmod(kitsFolder.c_str(), 0755), 0);
  const TestCertificate certificate = makeCertificate();
  importFile(chosenFile(certificate, "kit.local"));
  EXPECT_EQ(alerts, std::vector<Alert>{paired});
  EXPECT_EQ(modeOf(dataFolder + "/orvelle"), 0750u);
  EXPECT_EQ(modeOf(kitsFolder), 0755u);
  EXPECT_EQ(modeOf(storedPath(certificate)), 0600u);
}

TEST_F(PairingImportTest, AFileThatFailsTheCheckCreatesNoFolder) {
  const std::string broken = chosenFile(makeCertificate(), "");  // empty host
  importFile(broken);
  // The data folder does not exist yet, so reading this path fails with ENOENT; the platform's
  // text is searched for, not compared whole.
  importFile(dataFolder + "/missing.json");
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0], failed(corruptFileDescription));
  EXPECT_EQ(alerts[1].message, "Could not import the kit pairing file");
  EXPECT_NE(alerts[1].informative.find(g_strerror(ENOENT)), std::string::npos);
  // Holds only because the chosen file is read and checked before any folder is made.
  EXPECT_FALSE(fs::exists(dataFolder));
}

TEST_F(PairingImportTest, AFailedStepLeavesThePreviousFileAndNoStagingFolder) {
  const TestCertificate certificate = makeCertificate();
  const std::string original = chosenFile(certificate, "original.local");
  importFile(original);
  ASSERT_EQ(alerts, std::vector<Alert>{paired});

  const std::vector<std::pair<Step, std::string>> steps{
      {Step::openKitsFolder, "Permission denied (injected)"},
      {Step::createFolder, "Read-only file system (injected)"},
      {Step::writeFile, "No space left on device (injected)"},
      {Step::restrictToOwner, "Operation not permitted (injected)"},
      {Step::moveIntoPlace, "Input/output error (injected)"},
  };
  for (const auto& [step, text] : steps) {
    SCOPED_TRACE(text);
    // Each round then has just its own outcome to compare, while the original file stays in place
    // through all five.
    alerts.clear();
    auto files = std::make_shared<Observations>();
    files->failAt = step;
    importFile(chosenFile(certificate, "replacement.local"), files);
    EXPECT_EQ(alerts, std::vector<Alert>{failed(text)});
    EXPECT_EQ(entriesOf(kitsFolder), std::set<std::string>{storedName(certificate.der)});
    EXPECT_EQ(readAll(storedPath(certificate)), readAll(original));
    EXPECT_EQ(modeOf(storedPath(certificate)), 0600u);
    // Clean-up runs exactly when a staging folder was made.
    const bool madeStaging = step != Step::openKitsFolder && step != Step::createFolder;
    // A failed createFolder left nothing to remove; from writeFile on, the folder exists and must
    // be removed once whatever fails.
    EXPECT_EQ(files->removals, madeStaging ? 1 : 0);
  }
}

TEST_F(PairingImportTest, AFolderAtTheTargetFailsAndStays) {
  const TestCertificate certificate = makeCertificate();
  // Also creates the kits folder above it. A file cannot be renamed over a directory, so the last
  // step is the one that fails.
  ASSERT_TRUE(fs::create_directories(storedPath(certificate) + "/inside"));
  importFile(chosenFile(certificate, "kit.local"));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message, "Could not import the kit pairing file");
  EXPECT_NE(alerts[0].informative.find(storedPath(certificate)), std::string::npos)
      << alerts[0].informative;
  EXPECT_TRUE(fs::is_directory(storedPath(certificate) + "/inside"));
  EXPECT_EQ(entriesOf(kitsFolder), std::set<std::string>{storedName(certificate.der)});
}

TEST_F(PairingImportTest, AFileWhereAFolderShouldBeFails) {
  ASSERT_TRUE(fs::create_directories(dataFolder));
  // A regular file in the middle of the path makes the walk to the kits folder end with ENOTDIR.
  std::ofstream(dataFolder + "/orvelle") << "a file";
  importFile(chosenFile(makeCertificate(), "kit.local"));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message, "Could not import the kit pairing file");
  EXPECT_NE(alerts[0].informative.find(g_strerror(ENOTDIR)), std::string::npos)
      << alerts[0].informative;
  EXPECT_EQ(readAll(dataFolder + "/orvelle"), "a file");
}

TEST_F(PairingImportTest, ALinkAtTheTargetIsReplacedNotFollowed) {
  const TestCertificate certificate = makeCertificate();
  ASSERT_TRUE(fs::create_directories(kitsFolder));
  const std::string elsewhere = dataFolder + "/elsewhere.json";
  std::ofstream(elsewhere) << "not to be touched";
  fs::create_symlink(elsewhere, storedPath(certificate));

  const std::string chosen = chosenFile(certificate, "kit.local");
  importFile(chosen);
  EXPECT_EQ(alerts, std::vector<Alert>{paired});
  // symlink_status looks at the entry itself; following the link would report a regular file even
  // if it were still there.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(storedPath(certificate))));
  EXPECT_EQ(readAll(storedPath(certificate)), readAll(chosen));
  EXPECT_EQ(readAll(elsewhere), "not to be touched");
}

TEST_F(PairingImportTest, ALinkInTheStagingPathIsNotFollowed) {
  const TestCertificate certificate = makeCertificate();
  const std::string elsewhere = dataFolder + "/elsewhere";
  ASSERT_TRUE(fs::create_directories(elsewhere));
  auto files = std::make_shared<Observations>();
  // Swap the new staging folder for a link to another folder before anything is written.
  files->afterCreateFolder = [&](const std::string& staging) {
    fs::remove(staging);
    fs::create_directory_symlink(elsewhere, staging);
  };
  importFile(chosenFile(certificate, "kit.local"), files);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message, "Could not import the kit pairing file");
  // Empty means that the write did not go through the link, not even in part.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(fs::is_empty(kitsFolder));  // the planted link went with the clean-up
}

}  // namespace
}  // namespace orvelle
