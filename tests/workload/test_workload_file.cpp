// The WORKLOAD file: accepted files, every line error with its number, the
// probability check, unreadable files, the directory names and the uniform
// and Poisson access lists.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "load_workload.h"
#include "proc.h"
#include "workload_fixture.h"

namespace {

// Gives each test an empty temporary directory as its working directory, a new connection with a
// deck size of 100 and a known file seed. The tests name workload files by relative path, so they
// depend on the chdir done here.
class WorkloadFile : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, as the handlers serve all the tests that
    // follow.
    static void SetUpTestSuite() { register_all_handlers_once(); }
    void SetUp() override {
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        // Kept before the chdir below, as TearDown needs it to find the way back.
        previous_dir = here;
        dir = make_temp_dir("workload-file");
        ASSERT_FALSE(dir.empty());
        ASSERT_EQ(chdir(dir.c_str()), 0);
        state.open(100);
        // The seed is a global that keeps its value from test to test; without this line the tests
        // that expect exact draws would depend on the order they run in.
        random_set_seed(&g_workload_file_seed, 2);
    }
    void TearDown() override {
        state.close();
        // The process has to leave the directory before the tree is removed, or the next getcwd
        // would have no directory to name.
        ASSERT_EQ(chdir(previous_dir.c_str()), 0);
        remove_tree(dir);
    }
    // Writes the file and reads it with WORKLOAD; returns the reply.
    std::string load(const std::string& content, int32_t* result = nullptr, const std::string& name = "w.txt") {
        // The default name is the same for each call, so a second load in one test overwrites the
        // file of the first.
        write_file(dir + "/" + name, content);
        int32_t r = state.command("WORKLOAD " + name);
        if (result) *result = r;
        // Reading the replies also empties the buffer, so the text returned belongs to this load
        // if earlier commands had their replies read.
        return state.replies();
    }
    Workload& w() { return state.cs->load; }
    // Checks nothing: the test must have loaded a class with this index and at least d + 1
    // directories.
    UrlDirectory& directory(int32_t klass, int32_t d) { return w().classes[klass]->dirs[d]; }

    DeckState state;
    std::string dir, previous_dir;
};

// The probabilities 0.3 and 0.7 add up to 1. Lines that a test appends fall under the class large,
// the last one named.
const std::string TWO_CLASSES =
    "# two explicit classes\n"
    "Number Of Classes: 2\n"
    "Class Name: small\n"
    "Probability: 0.3\n"
    "Operation: GET\n"
    "URL: /small.html\n"
    "Class Name: large\n"
    "Probability: 0.7\n"
    "Operation: POST\n";

// A MULTIDIR_URL class with one directory, its remaining lines appended.
std::string multidir(const std::string& directory_lines) {
    return "Class Name: m\nProbability: 1.0\nURL Info Type: MULTIDIR_URL\nNumber Of Directories: 1\n"
           "Base URL: /d/f\n" +
           directory_lines;
}

// Loads one bad file after another on the same connection and compares the whole reply. The state
// is not reset between rows, so a load also has to cope with what the refused file before it left
// behind.
TEST_F(WorkloadFile, LineErrorsAndRefusals) {
    std::string many_classes;
    for (int i = 0; i < 101; i++) many_classes += "Class Name: c" + std::to_string(i) + "\n";
    const std::string explicit_class = "Class Name: e\nProbability: 1.0\n";
    const struct {
        const char* what;
        std::string content;
        std::string reply;
    } cases[] = {
        {"blank line", "Class Name: a\n\nProbability: 1.0\n", "406 Line 2: Unable to parse line\n"},
        {"no colon", "# c\nClass Name: a\nProbability 1.0\n", "406 Line 3: Unable to parse line\n"},
        {"4095-character reads", "Class Name: " + std::string(5000, 'n') + "\nProbability: 1\n",
         "406 Line 2: Unable to parse line\n"},
        {"operation", explicit_class + "Operation: PUT\n", "405 Line 3: Operation must be (GET|HEAD|POST)\n"},
        {"classes zero", "Number Of Classes: 0\n", "407 Line 1: Number of Classes must be positive\n"},
        {"probability zero", "Class Name: a\nProbability: 0\n", "408 Line 2: Probability must be positive\n"},
        {"probability negative", "Class Name: a\nProbability: -0.5\n", "408 Line 2: Probability must be positive\n"},
        {"url info type", explicit_class + "URL Info Type: FTP\n",
         "409 Line 3: URL Info Type must be (EXPLICIT_URL|MULTIDIR_URL)\n"},
        {"url in multidir", multidir("URL: /x\n"), "410 Line 6: URL is only valid for EXPLICIT_URL\n"},
        {"size range in explicit", explicit_class + "Size Range: 1 2 3\n",
         "411 Line 3: Size Range is only valid for MULTIDIR_URL\n"},
        {"size range two numbers", multidir("Size Range (bytes): 1 2\n"),
         "412 Line 6: Incorrect arguments for Size Range\n"},
        {"directories in explicit", explicit_class + "Number Of Directories: 2\n",
         "413 Line 3: Number Of Directories is only valid for MULTIDIR_URL\n"},
        {"directories zero", "Class Name: m\nURL Info Type: MULTIDIR_URL\nNumber Of Directories: 0\n",
         "414 Line 3: Number Of Directories must be positive\n"},
        {"base url in explicit", explicit_class + "Base URL: /d/f\n",
         "415 Line 3: Base URL is only valid for MULTIDIR_URL\n"},
        {"number range in explicit", explicit_class + "Number Range: 1 2\n",
         "416 Line 3: Number Range is only valid for MULTIDIR_URL\n"},
        {"number range one number", multidir("Number Range: 3\n"),
         "417 Line 6: Incorrect arguments for Number Range\n"},
        {"access fraction in explicit", explicit_class + "Access Fraction: 0.5\n",
         "418 Line 3: Acccess Fraction is only valid for MULTIDIR_URL\n"},
        {"access type", multidir("Access Type: ZIPF\n"), "419 Line 6: Acccess Type must be (UNIFORM|POISSON)\n"},
        {"class key before any class", "Probability: 1.0\n", "422 Line 1: no Class Name line before this class key\n"},
        {"base url before any class", "# x\nBase URL: /d\n", "422 Line 2: no Class Name line before this class key\n"},
        {"directory key before base url",
         "Class Name: m\nURL Info Type: MULTIDIR_URL\nNumber Of Directories: 1\nNumber Range: 1 2\n",
         "423 Line 4: no Base URL line before this directory key\n"},
        {"access type without directory", explicit_class + "Access Type: UNIFORM\n",
         "423 Line 3: no Base URL line before this directory key\n"},
        {"more base urls than directories", multidir("Base URL: /d/g\n"),
         "424 Line 6: more Base URL lines than Number Of Directories\n"},
        {"base url without directories", "Class Name: m\nURL Info Type: MULTIDIR_URL\nBase URL: /d\n",
         "424 Line 3: more Base URL lines than Number Of Directories\n"},
        {"101 classes", many_classes, "425 Line 101: more than 100 Class Name lines\n"},
        {"fraction above one", multidir("Access Fraction: 1.5\n"),
         "427 Line 6: Access Fraction must be a number not above 1.0\n"},
        {"fraction not a number", multidir("Access Fraction: nan\n"),
         "427 Line 6: Access Fraction must be a number not above 1.0\n"},
        {"descending range", multidir("Number Range: 5 3\n"),
         "428 Line 6: Number Range must hold from 1 to 2147483647 numbers\n"},
        {"range too wide", multidir("Number Range: -2147483648 2147483647\n"),
         "428 Line 6: Number Range must hold from 1 to 2147483647 numbers\n"},
        {"classes beyond the lines", "Number Of Classes: 3\n" + TWO_CLASSES.substr(TWO_CLASSES.find("Class Name")),
         "426 Line 1: Number Of Classes is larger than the number of Class Name lines\n"},
        {"probabilities 0.9", "Class Name: a\nProbability: 0.3\nClass Name: b\nProbability: 0.6\n",
         "421 Error: config file probabilities sum to 0.900000, should sum to 1.00\r\n"},
        {"empty file", "", "421 Error: config file probabilities sum to 0.000000, should sum to 1.00\r\n"},
        {"five classes",
         "Class Name: a\nProbability: 0.2\nClass Name: b\nProbability: 0.2\nClass Name: c\nProbability: 0.2\n"
         "Class Name: d\nProbability: 0.2\nClass Name: e\nProbability: 0.2\n",
         "431 ERROR: 5 classes given, only classes 0 to 3 have a file size\r\n"},
        {"no class in use has a probability",
         "Number Of Classes: 1\nClass Name: a\nClass Name: b\nProbability: 1.0\n",
         "432 ERROR: the class probabilities leave the request deck empty\r\n"},
    };
    for (auto& c : cases) {
        int32_t result = 0;
        EXPECT_EQ(load(c.content, &result), c.reply) << c.what;
        // Refusals count as handled with a reply already written, which sets them apart from the
        // HANDLED_OK of an accepted command.
        EXPECT_EQ(result, HANDLED_REPLIED) << c.what;
    }
}

TEST_F(WorkloadFile, AcceptedFileReplacesTheClasses) {
    // Starts from three classes, so that the file with two has a third one to remove.
    ASSERT_EQ(state.command(workload99_line("a 0.25 b 0.25 c 0.5")), HANDLED_OK);
    state.replies();
    // The appended lines follow the class large, so speed and validate are looked for there, while
    // Keep-Alive is a setting of the whole workload wherever it stands.
    EXPECT_EQ(load(TWO_CLASSES + "Keep-Alive: 4\nAccess Speed (bytes/sec): Inf\nValidate: 1\n"), "200 OK\r\n");
    ASSERT_EQ(w().num_classes, 2);
    // The slot behind the last class must be cleared, not merely left out of the count.
    EXPECT_EQ(w().classes[2], nullptr);
    const WorkloadClass* small = w().classes[0];
    const WorkloadClass* large = w().classes[1];
    EXPECT_STREQ(small->name, "small");
    EXPECT_EQ(small->index, 0);
    EXPECT_DOUBLE_EQ(small->probability, 0.3);
    // The cumulative value is the running sum of the probabilities: 0.3 for small, then 0.3 + 0.7
    // = 1.0 for large.
    EXPECT_DOUBLE_EQ(small->cumulative, 0.3);
    EXPECT_EQ(small->operation, 1);
    EXPECT_EQ(small->url_info_type, 0);
    EXPECT_STREQ(small->url, "/small.html");
    EXPECT_STREQ(large->name, "large");
    EXPECT_EQ(large->index, 1);
    EXPECT_DOUBLE_EQ(large->cumulative, 1.0);
    EXPECT_EQ(large->operation, 3);
    // Inf is stored as -1, which no speed in bytes per second can be confused with.
    EXPECT_EQ(large->access_speed, -1);
    EXPECT_EQ(large->validate, 1);
    EXPECT_EQ(w().requests_per_keepalive, 4);
    // The rest of the workload stays as WORKLOAD99 set it.
    EXPECT_STREQ(w().url_root, "http://srv/root");
    EXPECT_EQ(w().max_dir, 20);
}

// Keys match in any case, and tabs, trailing blanks and a carriage return around a value are
// dropped. A blank before the colon makes "Class Name " a different key, which is skipped like any
// unknown one, so the file still yields a single class.
TEST_F(WorkloadFile, KeysAndValuesAsWritten) {
    EXPECT_EQ(load("  # indented comment\n"
                   "class name:\tlower\n"
                   "PROBABILITY:   1.0   \r\n"
                   "operation: head\n"
                   "Access Speed: 1000\n"
                   "Class Name : ignored key\n"
                   "Unknown Key: anything\n"
                   "url info type: explicit_url\n"),
              "200 OK\r\n");
    ASSERT_EQ(w().num_classes, 1);
    EXPECT_STREQ(w().classes[0]->name, "lower");
    EXPECT_EQ(w().classes[0]->operation, 2);
    EXPECT_EQ(w().classes[0]->access_speed, 1000);
    EXPECT_EQ(w().classes[1], nullptr);
}

TEST_F(WorkloadFile, KeywordValuesMapToTheirNumbers) {
    // Every value of the keyword-valued keys, in a case other than the one
    // the format names; the stored number is read back from the record.
    const struct {
        std::string lines;   // after a MULTIDIR_URL class with one directory
        // Each row sets one of these two member pointers and leaves the other null; the one that
        // is set decides whether the class or its directory is read back.
        int32_t WorkloadClass::*class_field;
        int32_t UrlDirectory::*dir_field;
        int32_t expected;
    } cases[] = {
        {"Operation: get\n", &WorkloadClass::operation, nullptr, 1},
        {"Operation: Head\n", &WorkloadClass::operation, nullptr, 2},
        {"Operation: pOST\n", &WorkloadClass::operation, nullptr, 3},
        {"Access Speed (bytes/sec): inf\n", &WorkloadClass::access_speed, nullptr, -1},
        {"Access Type: uniform\n", nullptr, &UrlDirectory::access_type, 0},
        {"Access Type: Poisson\n", nullptr, &UrlDirectory::access_type, 1},
        {"URL Info Type: explicit_url\n", &WorkloadClass::url_info_type, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        // The lines from multidir() have already set the type to MULTIDIR_URL, so the explicit_url
        // row shows that a later line overwrites an earlier one. The load is asserted because the
        // checks below use the class without looking for null.
        ASSERT_EQ(load(multidir("Number Range: 1 4\n" + c.lines)), "200 OK\r\n");
        if (c.class_field) {
            EXPECT_EQ(w().classes[0]->*c.class_field, c.expected);
        } else {
            EXPECT_EQ(directory(0, 0).*c.dir_field, c.expected);
        }
    }
}

TEST_F(WorkloadFile, ClassCountComesFromItsLine) {
    // Without a Number Of Classes line every Class Name line is in use.
    EXPECT_EQ(load("Class Name: a\nProbability: 0.5\nClass Name: b\nProbability: 0.5\n"), "200 OK\r\n");
    EXPECT_EQ(w().num_classes, 2);
    // With one, its count holds; the other records stay stored.
    EXPECT_EQ(load("Number Of Classes: 1\nClass Name: a\nProbability: 0.5\nClass Name: b\nProbability: 0.5\n"),
              "200 OK\r\n");
    // The file is accepted although the class in use has only 0.5, so the sum check must take in
    // the 0.5 of b as well.
    EXPECT_EQ(w().num_classes, 1);
    ASSERT_NE(w().classes[1], nullptr);
    EXPECT_STREQ(w().classes[1]->name, "b");
}

TEST_F(WorkloadFile, LineErrorKeepsTheClassesReadSoFar) {
    EXPECT_EQ(load("Number Of Classes: 3\nKeep-Alive: 6\nClass Name: a\nProbability: 0.5\nClass Name: b\n"
                   "Operation: FETCH\nClass Name: c\n"),
              "405 Line 6: Operation must be (GET|HEAD|POST)\n");
    ASSERT_EQ(w().num_classes, 2);   // never more than the records made
    EXPECT_STREQ(w().classes[0]->name, "a");
    EXPECT_STREQ(w().classes[1]->name, "b");
    EXPECT_EQ(w().classes[2], nullptr);
    EXPECT_EQ(w().requests_per_keepalive, 6);
}

TEST_F(WorkloadFile, UnreadableFilesChangeNothing) {
    ASSERT_EQ(load(TWO_CLASSES), "200 OK\r\n");
    // The tests below compare this pointer, so a refused file must leave the record itself in
    // place and not build an equal one.
    const WorkloadClass* before = w().classes[0];
    // Needed for three cases: a directory given as the file, a path through sub that ends at the
    // existing w.txt, and a good file inside sub. As w.txt exists, the refusal of sub/../w.txt is
    // about the form of the path.
    mkdir((dir + "/sub").c_str(), 0755);
    const struct {
        const char* name;
        const char* reply;
    } cases[] = {
        {"missing.txt", "420 workload_file_init: bad url file: missing.txt: No such file or directory\r\n"},
        {"sub", "420 workload_file_init: bad url file: sub: Is a directory\r\n"},
        {"/etc/hostname", "420 workload_file_init: bad url file: /etc/hostname: not a file of the work directory\r\n"},
        {"sub/../w.txt", "420 workload_file_init: bad url file: sub/../w.txt: not a file of the work directory\r\n"},
    };
    for (auto& c : cases) {
        int32_t r = state.command(std::string("WORKLOAD ") + c.name);
        EXPECT_EQ(r, HANDLED_REPLIED) << c.name;
        EXPECT_EQ(state.replies(), c.reply);
        EXPECT_EQ(w().classes[0], before) << c.name;
        EXPECT_EQ(w().num_classes, 2) << c.name;
    }
    // A file in a subdirectory of the work directory is fine.
    EXPECT_EQ(load(TWO_CLASSES, nullptr, "sub/w2.txt"), "200 OK\r\n");
}

TEST_F(WorkloadFile, DirectoryNamesAndUniformLists) {
    // Both ends of the number range count, so 3 to 5 gives three names, each the base URL with the
    // number appended.
    ASSERT_EQ(load(multidir("Number Range: 3 5\nSize Range (bytes): 100 200 300\nAccess Fraction: 1.0\n")),
              "200 OK\r\n");
    const WorkloadClass* m = w().classes[0];
    EXPECT_EQ(m->url_info_type, 1);
    EXPECT_EQ(m->num_dirs, 1);
    EXPECT_EQ(m->size_range[0], 100);
    EXPECT_EQ(m->size_range[2], 300);
    UrlDirectory& d = directory(0, 0);
    EXPECT_STREQ(d.base_url, "/d/f");
    ASSERT_EQ(d.name_count, 3);
    EXPECT_STREQ(d.names[0].name, "/d/f3");
    EXPECT_STREQ(d.names[1].name, "/d/f4");
    EXPECT_STREQ(d.names[2].name, "/d/f5");
    // The whole directory, in order, without a draw.
    ASSERT_EQ(d.uniform_count, 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(d.uniform_list[i], i);
        EXPECT_EQ(d.names[i].chosen, 1);
    }
    // The seed still has its starting value, which proves that taking the whole directory drew no
    // number.
    EXPECT_EQ(g_workload_file_seed.load(), 2);

    // 1 % of ten names is still one name: the first draw from seed 2 is
    // 33614, name 33614 mod 10.
    ASSERT_EQ(load(multidir("Number Range: 0 9\nAccess Fraction: 0.01\n")), "200 OK\r\n");
    // Fetched anew, since the load replaced the class that d belongs to.
    UrlDirectory& one = directory(0, 0);
    ASSERT_EQ(one.uniform_count, 1);
    EXPECT_EQ(one.uniform_list[0], 4);
    // The seed holds the last number drawn, so this value shows that exactly one draw was made.
    EXPECT_EQ(g_workload_file_seed.load(), 33614);
}

TEST_F(WorkloadFile, RandomSelectionHasNoRepeats) {
    // Seed 0 (no SRANDOM yet) still draws a proper sequence.
    for (int32_t seed : {0, 2, 12345}) {
        // Set again for each pass, because the load before has moved the global seed on.
        random_set_seed(&g_workload_file_seed, seed);
        ASSERT_EQ(load(multidir("Number Range: 1 40\nAccess Fraction: 0.75\n")), "200 OK\r\n") << seed;
        UrlDirectory& d = directory(0, 0);
        // 0.75 of 40 names is 30. With so large a share, draws that did not check for names
        // already taken would soon repeat one.
        ASSERT_EQ(d.uniform_count, 30);
        // A set drops duplicates, so it keeps 30 members only if the list has no repeats.
        std::set<int32_t> picked(d.uniform_list, d.uniform_list + d.uniform_count);
        EXPECT_EQ(picked.size(), 30u) << seed;
        int chosen = 0;
        // The flags are checked from both sides: 30 are set in total, and the loop below finds one
        // on each picked name, so no other name can carry a flag.
        for (int32_t i = 0; i < d.name_count; i++) chosen += d.names[i].chosen;
        EXPECT_EQ(chosen, 30) << seed;
        for (int32_t k : picked) EXPECT_EQ(d.names[k].chosen, 1);
    }
}

// One row of expected results. The weights are running sums in thousandths, and each term is cut
// to a whole number before it is added.
struct PoissonCase {
    int32_t names;
    int32_t buckets, per_bucket;
    std::vector<int32_t> cumulative;   // per bucket
};

TEST_F(WorkloadFile, PoissonLists) {
    // The mean is half the number of buckets, cut to a whole number. For 8 buckets it is 4: the
    // terms 1000 x e^-4 = 18.3, then 73.3 and 146.5 become 18, 73 and 146, so the sums run 18, 91,
    // 237. For 5 buckets it is 2, which starts at 135 and adds 270 twice.
    const PoissonCase cases[] = {
        {20, 8, 2, {18, 91, 237, 432, 627, 783, 887, 946}},
        {5, 5, 1, {135, 405, 675, 855, 945}},
        {1, 1, 1, {367}},   // mean 0 taken as 1.0: 1000 / e
    };
    for (const PoissonCase& c : cases) {
        ASSERT_EQ(load(multidir("Number Range: 1 " + std::to_string(c.names) +
                                "\nAccess Type: POISSON\nAccess Fraction: 1.0\n")),
                  "200 OK\r\n");
        UrlDirectory& d = directory(0, 0);
        EXPECT_EQ(d.access_type, 1);
        ASSERT_EQ(d.poisson_count, c.names);
        EXPECT_EQ(d.poisson_buckets, c.buckets);
        EXPECT_EQ(d.poisson_per_bucket, c.per_bucket);
        // The total is the last running sum and stays below 1000, because of the cut parts and the
        // tail beyond the last bucket.
        EXPECT_EQ(d.poisson_total, c.cumulative.back());
        // A directory holds the list of its own access type, so the uniform one must be absent
        // here.
        EXPECT_EQ(d.uniform_list, nullptr);
        for (int32_t i = 0; i < c.names; i++) {
            EXPECT_EQ(d.poisson_list[i].index, i);   // all names, in order
            // The names are dealt round the buckets in turn: with 8 buckets the positions 0, 8 and
            // 16 share the weight 18, and the four names beyond 2 x 8 go on with buckets 0 to 3.
            EXPECT_EQ(d.poisson_list[i].weight, c.cumulative[i % c.buckets]) << "position " << i;
        }
    }
}

// With a mean of 2004 the first term, e^-2004, is too small for a double, and the powers and
// factorials are too large for one, so the plain formula would not give usable weights.
TEST_F(WorkloadFile, LongPoissonListKeepsFiniteWeights) {
    ASSERT_EQ(load(multidir("Number Range: 1 100000\nAccess Type: POISSON\nAccess Fraction: 1.0\n")), "200 OK\r\n");
    UrlDirectory& d = directory(0, 0);
    EXPECT_EQ(d.poisson_buckets, 4 * 1000 + 8);
    // Whole division: 100000 / 4008 gives 24 names per bucket and leaves a remainder.
    EXPECT_EQ(d.poisson_per_bucket, 100000 / 4008);
    int32_t previous = 0;
    for (int32_t i = 0; i < d.poisson_buckets; i++) {
        // Running sums can't fall, so a weight that overflowed or lost its value on the way would
        // show up as a drop.
        EXPECT_GE(d.poisson_list[i].weight, previous);
        previous = d.poisson_list[i].weight;
    }
    // The weights of a Poisson distribution add up to 1000 per mille, less
    // what the whole parts cut off: 867 for the mean 2004 of 4008 buckets.
    EXPECT_NEAR(d.poisson_total, 867, 3);
}

}  // namespace
