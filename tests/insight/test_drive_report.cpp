// kestrane-drive's outputs of a real run: --json, --csv and --report held
// against the clients' RESULTS lines, and report.html rendered in headless
// Chromium: it loads without script errors, shows its three plots and
// makes a screenshot that is not empty.
#include <gtest/gtest.h>

#include <sstream>

#include "../run/run_fixture.h"
#include "json_value.h"

namespace {

using namespace runtest;

// The same string starts the program and is later compared with the first entry of the run
// document's command_line, so that entry must be the path exactly as it was called.
const std::string DRIVE = KESTRANE_DRIVE_PATH;

// getline drops the newline and yields no empty line after a final one: "a\nb\n" gives two lines.
// The CSV row count below depends on that.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Splits at commas with no regard for quotes. Empty fields inside a line are kept, but one at the
// very end is lost: "a,,b" gives three fields, "a,," gives two. A row that ends in an empty field
// therefore comes out shorter than the header.
std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string x; std::getline(in, x, ',');) f.push_back(x);
    return f;
}

// The first of these programs that is on the PATH.
std::string find_program(const std::vector<std::string>& names) {
    // The order of the names is the order of preference. A name is pasted into the shell text as
    // it stands, so it has to be a plain word without spaces or quotes.
    for (const std::string& n : names) {
        ProcResult r = run_program({"/bin/sh", "-c", "command -v " + n});
        if (r.status == 0 && !r.out.empty()) return r.out.substr(0, r.out.find('\n'));
    }
    // An empty string means that no name was found; the caller has to test for it before starting
    // anything.
    return "";
}

TEST(DriveOutputs, JsonCsvAndReportOfARun) {
    RunSetup run;
    ASSERT_TRUE(run.start()) << run.server.output();
    const std::string dir = make_temp_dir("report");
    const int generators = 2;
    // One run writes all three outputs. Their counts can then be compared for equality, which two
    // separate runs would not allow.
    ProcResult r = run_program({DRIVE,
                                "--client",
                                "127.0.0.1:" + std::to_string(run.client.port),
                                "--server",
                                "127.0.0.1:" + std::to_string(run.server.port),
                                "--generators",
                                std::to_string(generators),
                                "--rampup",
                                "1",
                                "--run",
                                "2",
                                "--rampdown",
                                "0",
                                "--dirs",
                                "20",
                                "--line-speed",
                                "100000000",
                                "--json",
                                dir + "/run-doc.json",
                                "--csv",
                                dir + "/run.csv",
                                "--report",
                                dir + "/report"},
                               {}, 60000);
    // The files read below exist only if the program got to its end, so a failure stops the test
    // here and prints both streams.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("progress: "), std::string::npos) << "plain progress lines when not on a terminal\n" << r.out;
    EXPECT_NE(r.out.find("report: " + dir + "/report/report.html"), std::string::npos) << r.out;

    // The RESULTS lines as the run document carries them, against the
    // printed ones.
    JsonValue doc;
    std::string why;
    ASSERT_TRUE(json_parse(read_file(dir + "/run-doc.json"), &doc, &why)) << why;
    const JsonValue& client = doc["clients"].at(0);
    const JsonValue& rows = client["results"]["rows"];
    // Four classes per generator: 2 x 4 = 8 rows. The CSV loop below indexes these rows by the
    // same count.
    ASSERT_EQ(rows.items.size(), (size_t)generators * 4);
    double good = 0, bad = 0;
    // The added newline makes the match end where the printed line ends, so a printed line with
    // further text after it does not pass.
    for (const JsonValue& line : client["results"]["lines"].items) {
        EXPECT_NE(r.out.find(line.text + "\n"), std::string::npos) << line.text;
    }
    for (const JsonValue& row : rows.items) {
        good += row.num("good");
        bad += row.num("bad");
    }
    // Keeps the equalities that follow from being met by a run that did nothing, where zero would
    // equal zero.
    EXPECT_GT(good, 10);
    EXPECT_EQ(doc["summary"]["all"].num("good"), good);
    EXPECT_EQ(doc["summary"]["all"].num("bad"), bad);
    EXPECT_EQ(client["stats"].str("state"), "RESULT");
    EXPECT_EQ(doc["run"].num("generators"), generators);
    EXPECT_EQ(doc["command_line"].at(0).text, DRIVE);
    EXPECT_GT(doc["progress"].items.size(), 2u);
    for (const JsonValue& c : doc["summary"]["classes"].items) {
        // A class without good operations has no response times to put in order.
        if (c.num("good") == 0) continue;
        EXPECT_LE(c.num("p50_ms"), c.num("p99_ms")) << c.str("name");
        EXPECT_LE(c.num("p99_ms"), c.num("max_ms")) << c.str("name");
    }
    // run.json of the report is the same document.
    JsonValue again;
    ASSERT_TRUE(json_parse(read_file(dir + "/report/run.json"), &again, &why)) << why;
    EXPECT_EQ(again["summary"]["all"].num("good"), good);

    // CSV: a row per generator and class, its counts those of the 602 line.
    std::vector<std::string> csv = lines_of(read_file(dir + "/run.csv"));
    // The header and 8 rows make 9 lines.
    ASSERT_EQ(csv.size(), 1 + (size_t)generators * 4);
    std::vector<std::string> head = fields_of(csv[0]);
    // The columns are read by position below (6 good, 7 bad, 14 p50, 18 max). A column added or
    // moved in the CSV needs these numbers changed too.
    ASSERT_EQ(head.size(), 19u);
    EXPECT_EQ(head[6], "good");
    EXPECT_EQ(head[15], "p90_ms");
    for (size_t i = 1; i < csv.size(); i++) {
        std::vector<std::string> f = fields_of(csv[i]);
        ASSERT_GE(f.size(), 13u) << csv[i];
        // The header shifts the CSV by one line. Both outputs must list generators and classes in
        // the same order for this pairing to hold.
        const JsonValue& row = rows.at(i - 1);
        EXPECT_EQ(std::stod(f[1]), row.num("generator"));
        EXPECT_EQ(std::stod(f[2]), row.num("class"));
        EXPECT_EQ(std::stod(f[6]), row.num("good")) << csv[i];
        EXPECT_EQ(std::stod(f[7]), row.num("bad")) << csv[i];
        // std::stod throws on empty text, so the percentile columns are read only for a row that
        // has good operations.
        if (row.num("good") > 0) {
            ASSERT_EQ(f.size(), 19u) << csv[i];
            EXPECT_LE(std::stod(f[14]), std::stod(f[18])) << "p50 <= max: " << csv[i];
        }
    }

    // The page: self-contained, three plots made by gnuplot, loaded whole.
    const std::string page = read_file(dir + "/report/report.html");
    // The search is in the file as written, before a script could add anything to it.
    for (const char* outside : {"<script src", "<link", "@import", "url(", "<img"}) {
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    }
    const std::string chromium = find_program({"chromium", "chromium-browser"});
    ASSERT_FALSE(chromium.empty()) << "headless Chromium is needed (tools/install-deps.sh installs it)";
    // A profile inside the temporary directory keeps the browser away from the user's own one and
    // goes when the directory is removed.
    const std::string profile = dir + "/profile";
    // Logging to stderr brings script errors into dom.err. Without it the search for "Uncaught"
    // below would find nothing even on a broken page.
    const std::vector<std::string> common = {chromium,
                                             "--headless=new",
                                             "--no-sandbox",
                                             "--disable-gpu",
                                             "--no-first-run",
                                             "--user-data-dir=" + profile,
                                             "--enable-logging=stderr",
                                             "--v=0"};
    std::vector<std::string> dump = common;
    // Prints the document as it stands after its scripts have run, unlike the file text searched
    // above.
    dump.push_back("--dump-dom");
    dump.push_back("file://" + dir + "/report/report.html");
    ProcResult dom = run_program(dump, {"HOME=" + dir}, 60000);
    ASSERT_EQ(dom.status, 0) << dom.err;
    EXPECT_NE(dom.out.find("data-plots=\"3\""), std::string::npos) << "the page's script ran and counted its plots";
    EXPECT_EQ(dom.err.find("Uncaught"), std::string::npos) << dom.err;
    long svgs = 0;
    for (size_t at = dom.out.find("<svg"); at != std::string::npos; at = dom.out.find("<svg", at + 1)) svgs++;
    EXPECT_EQ(svgs, 3) << "operations, percentiles, causes";
    for (const char* title : {"Operations per second", "Response-time percentiles", "Bad operations per second"}) {
        EXPECT_NE(dom.out.find(title), std::string::npos) << title;
    }
    std::vector<std::string> shot = common;
    // The size limit on the image below was chosen for this window; change the two together.
    shot.push_back("--window-size=1200,2000");
    shot.push_back("--screenshot=" + dir + "/report.png");
    shot.push_back("file://" + dir + "/report/report.html");
    ProcResult png = run_program(shot, {"HOME=" + dir}, 60000);
    ASSERT_EQ(png.status, 0) << png.err;
    const std::string image = read_file(dir + "/report.png");
    // A PNG file starts with an 8-byte signature. The check also keeps substr from throwing on an
    // empty file.
    ASSERT_GT(image.size(), 8u);
    // The first signature byte is not a letter, so the name starts at index 1.
    EXPECT_EQ(image.substr(1, 3), "PNG");
    // A blank page of this size compresses to a few kilobytes; the plots'
    // lines and text make it far larger.
    EXPECT_GT(image.size(), 60000u);
    EXPECT_EQ(stop_client(run.client), 0);
    // A failed ASSERT returns before this line and leaves the directory behind for a look at its
    // files.
    remove_tree(dir);
}

}  // namespace
