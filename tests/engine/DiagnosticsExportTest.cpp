/*
 * Tests the diagnostics ZIP export against a planted data directory. Each test copies the fixture
 * tree into a temporary folder and adds a secret file outside it, reachable only through a file
 * link and a directory link under logs/. Each test then calls export_diagnostics_zip with fixed
 * options. read_zip opens the result with libzip and returns each entry's bytes and compression
 * method, keyed by name. Tests compare the sorted entry list, scan every entry for planted values
 * and look for the redacted forms that must remain. Other cases cover a blocked exports path,
 * links and folders posing as files, and two exports within the same second.
 */
#include "engine/DiagnosticsExport.h"
#include "TestPaths.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One archive entry as read back: its full uncompressed bytes and the libzip compression method
// code, which the first test requires to be deflate for every entry.
struct ZipEntry
{
    std::string text;
    zip_uint16_t method = 0;
};

// Returns entries keyed by name, and std::map keeps them sorted, which is why the expected name
// list below is in lexicographic order. If the archive cannot be opened, it records a non-fatal
// failure and returns an empty map, so a later at() throws and count() gives zero.
std::map<std::string, ZipEntry> read_zip(const fs::path& path)
{
    std::map<std::string, ZipEntry> out;
    int error = 0;
    // ZIP_CHECKCONS asks libzip for stricter consistency checks, so an inconsistent archive fails
    // to open here instead of being read.
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!archive) {
        ADD_FAILURE() << "cannot open " << path << " (" << error << ")";
        return out;
    }
    const zip_int64_t n = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        // The buffer is sized from the uncompressed size in the stat, and the read must fill it
        // exactly; after a short read the entry is still stored, padded with NULs.
        std::string text(st.size, '\0');
        const zip_int64_t got = zip_fread(file, text.data(), st.size);
        EXPECT_EQ(static_cast<zip_uint64_t>(got), st.size);
        zip_fclose(file);
        // A repeated entry name overwrites the earlier one, so a duplicate would show only as a
        // shorter name list.
        out[st.name] = {text, st.comp_method};
    }
    zip_close(archive);
    return out;
}

// The planted data directory, with a link under logs/ to a secret outside it.
class DiagnosticsExportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A recursive fs::copy creates data_ as a copy of the fixture. The secret is written
        // beside data_, not inside it, so it can reach the export only by following linked.log, or
        // linked-dir, which points at the whole temporary folder, data_ included.
        fs::copy(fs::path(SORVANTA_TEST_DATA_DIR) / "diagnostics", data_, fs::copy_options::recursive);
        support::write_text(dir_ / "outside-secret.txt", "OutsideSecretBehindLink\n");
        fs::create_symlink(dir_ / "outside-secret.txt", data_ / "logs" / "linked.log");
        fs::create_directory_symlink(dir_.path(), data_ / "logs" / "linked-dir");
    }

    // A fixed now keeps the export independent of the wall clock. exports_dir lies inside the data
    // directory, yet nothing from it may appear in the archive's entry list.
    engine::DiagnosticsExportOptions options() const
    {
        engine::DiagnosticsExportOptions o;
        o.data_dir = data_;
        o.logs_dir = data_ / "logs";
        o.exports_dir = data_ / "exports";
        o.support_email = "support@example.com";
        o.now = 1765880000;
        return o;
    }

    support::TempDir dir_;
    // Built after dir_ because members are initialised in declaration order; the folder itself is
    // created by SetUp's copy.
    fs::path data_ = dir_ / "data";
};

TEST_F(DiagnosticsExportTest, PlantedValuesAreGoneAndEntriesAreExact)
{
    const fs::path zip = engine::export_diagnostics_zip(options());
    EXPECT_EQ(zip.parent_path(), data_ / "exports");
    // rfind from position 0 can only match at the start, so this is a prefix check on the file
    // name.
    EXPECT_EQ(zip.filename().string().rfind("Sorvanta_Support_Diagnostics_SAFE_", 0), 0u);
    EXPECT_EQ(zip.extension(), ".zip");
    // Only the finished ZIP is left in exports/.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(data_ / "exports")) {
        left.push_back(e.path().filename().string());
    }
    // A one-element listing shows that no temporary or partial file was left beside the finished
    // ZIP.
    EXPECT_EQ(left, std::vector<std::string>{zip.filename().string()});

    const auto entries = read_zip(zip);
    std::vector<std::string> names;
    for (const auto& [name, entry] : entries) {
        names.push_back(name);
        EXPECT_EQ(entry.method, ZIP_CM_DEFLATE) << name;
    }
    // The exact list excludes exports/, linked.log and linked-dir, and the whole fixture tree
    // beyond these names.
    EXPECT_EQ(names, (std::vector<std::string>{"README.txt", "config.json", "logs/router.pid",
                                               "logs/router_errors.log", "logs/sorvanta.log-2.jsonl",
                                               "logs/sorvanta.log.jsonl", "logs/supervisor.log",
                                               "runtime_status.json", "state.dry_run.json", "state.json"}));
    EXPECT_EQ(entries.at("README.txt").text, engine::diagnostics_readme("support@example.com"));
    // The first check ties the README to the library's own text for this address; this one pins
    // its opening lines, so a change to that wording is noticed.
    EXPECT_NE(entries.at("README.txt").text.find("Sorvanta safe diagnostics export\n\nThis ZIP has been prepared for support.\n"
                                                 "Email addresses, subjects, message IDs, tokens and secrets are redacted "
                                                 "where possible.\n\n"),
              std::string::npos);

    // Each value must be absent from every entry, including the secret behind the links. The
    // byte-wise find matches the non-ASCII values in their stored UTF-8 form.
    const std::vector<std::string> planted = {
        "planted-corp", "planted-customer", "plänted", "PlantedClientSecretValue", "PLANTEDCODE",
        "Planted Log Subject", "Planted Second Subject", "Planted Registry Subject", "Planted Copy Subject",
        "planted copy subject", "Planted Engine Subject", "Planted Decision Subject", "Planted Updated Subject",
        "Planted Archived Subject", "planted subject root", "AAQkAGPlanted", "AAMkAGPlanted", "PlantedBearer",
        "PLANTED.refresh", "PlantedAccessTokenInCache", "PlantedRefreshTokenInCache", "5f2b8c1e",
        "3f1087cf9608430c", "planted-message-id", "OutsideSecretBehindLink", "jürgen", "@"};
    for (const auto& [name, entry] : entries) {
        for (const auto& value : planted) {
            // "@" would reveal any surviving e-mail address, so it is checked everywhere except
            // the README, which must carry the support address.
            if (value == "@" && name == "README.txt") {
                continue; // the support address
            }
            EXPECT_EQ(entry.text.find(value), std::string::npos) << value << " in " << name << ":\n" << entry.text;
        }
    }
    // What support needs stays readable.
    const std::string& state = entries.at("state.json").text;
    // Redaction keeps the document's shape: keys get numbered placeholders while the assignee and
    // the rotation pointer stay readable.
    EXPECT_NE(state.find("\"sender:[redacted-1]\": {\n      \"assignee\": \"alice\""), std::string::npos) << state;
    EXPECT_NE(state.find("\"thread:extracted:[redacted-2]\""), std::string::npos);
    EXPECT_NE(state.find("\"ptr\": 1"), std::string::npos);
    EXPECT_NE(entries.at("config.json").text.find("\"client_id\": \"short-app-id\""), std::string::npos);
    const std::string& engine_log = entries.at("logs/router_errors.log").text;
    EXPECT_NE(engine_log.find("Subject: [redacted]\n"), std::string::npos);
    EXPECT_NE(engine_log.find("SUBJECT UPDATED → [redacted]\n"), std::string::npos);
    EXPECT_NE(engine_log.find("Decision: {\"assignee\": \"Alice\", \"forward_to\": \"[redacted]\", \"reason\": \"RR\", "
                              "\"original_subject\": \"[redacted]\"}"),
              std::string::npos)
        << engine_log;
    // A line of the JSONL log that is not JSON is kept, with the address inside it replaced.
    EXPECT_NE(entries.at("logs/sorvanta.log.jsonl").text.find("\n\nnot json line from [redacted-email]\n"),
              std::string::npos);
}

TEST_F(DiagnosticsExportTest, UnwritableExportsFolderLeavesNoZip)
{
    // A regular file named exports makes the folder impossible to create. The export must throw
    // and leave that file as it was, with no ZIP written.
    support::write_text(data_ / "exports", "a file where the folder should be");
    EXPECT_THROW(engine::export_diagnostics_zip(options()), std::runtime_error);
    EXPECT_TRUE(fs::is_regular_file(data_ / "exports"));
}

TEST_F(DiagnosticsExportTest, LinksAndFoldersAreNotFollowed)
{
    // state.json becomes a link to the outside secret, and a directory is given a .log name.
    // Neither, nor the secret under its own name, may be packed.
    fs::remove(data_ / "state.json");
    fs::create_symlink(dir_ / "outside-secret.txt", data_ / "state.json");
    fs::create_directory(data_ / "logs" / "folder.log");
    const auto entries = read_zip(engine::export_diagnostics_zip(options()));
    EXPECT_EQ(entries.count("state.json"), 0u);
    EXPECT_EQ(entries.count("logs/linked.log"), 0u);
    EXPECT_EQ(entries.count("logs/folder.log"), 0u);
    EXPECT_EQ(entries.count("logs/outside-secret.txt"), 0u);
}

TEST_F(DiagnosticsExportTest, TwoExportsInOneSecondGetTwoNames)
{
    // Both calls use the same fixed now, so a name built only from the time would collide; the
    // second export must get its own path and leave the first in place.
    const fs::path first = engine::export_diagnostics_zip(options());
    const fs::path second = engine::export_diagnostics_zip(options());
    EXPECT_NE(first, second);
    EXPECT_TRUE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));
}

} // namespace
