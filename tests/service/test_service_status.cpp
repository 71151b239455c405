// The service's status reports and control handler (MC_ReportStatusToSCMgr,
// service_control_handler) as the service layer and the command-line
// actions see them, with the service held in START_PENDING for as long as
// the test needs.  The service is this test program: started by the layer,
// it runs the real handler and status reports around a stand-in for the
// control server (see main at the bottom).
#include <gtest/gtest.h>

#include <regex>

#include "client.h"
#include "service.h"
#include "service_fixture.h"
#include "service_layer.h"

using namespace service_test;

namespace {

const std::string kClient = KESTRANE_CLIENT_PATH;

// ---- the stand-in service ------------------------------------------------------

std::string folder() { return getenv("KESTRANE_SERVICE_ROOT"); }

void held_service_main(int argc, char** argv) {
    if (!register_service_control_handler()) return;
    static ClientConfig config;
    if (!MC_ReportStatusToSCMgr(SERVICE_START_PENDING, 0, 3000) || !create_control_events(&config)) return;
    // Start-up takes until the test says so.
    eventually([] { return access((folder() + "/release").c_str(), F_OK) == 0; }, 60000);
    if (!MC_ReportStatusToSCMgr(SERVICE_RUNNING, 0, 0)) return;
    eventually([] { return shutdown_requested != 0; }, 60000);
    MC_ReportStatusToSCMgr(SERVICE_STOPPED, 0, 0);
}

// ---- the tests ------------------------------------------------------------------

class ServiceStatusReports : public ServiceFolderTest {
protected:
    ScManager* manager = nullptr;
    ScService* service = nullptr;

    void SetUp() override {
        ServiceFolderTest::SetUp();
        manager = scm_open_manager();
        ASSERT_NE(manager, nullptr);
        ServiceRegistration r;
        memset(&r, 0, sizeof r);
        snprintf(r.name, sizeof r.name, "%s", SERVICE_NAME);
        snprintf(r.display_name, sizeof r.display_name, "%s", SERVICE_DISPLAY_NAME);
        snprintf(r.binary_path, sizeof r.binary_path, "%s", real_path("/proc/self/exe").c_str());
        r.service_type = SERVICE_WIN32_OWN_PROCESS;
        r.start_type = SERVICE_AUTO_START;
        service = scm_create_service(manager, &r, SERVICE_ALL_ACCESS);
        ASSERT_NE(service, nullptr) << strerror(errno);
    }
    void TearDown() override {
        scm_close_service(service);
        scm_close_manager(manager);
        ServiceFolderTest::TearDown();
    }
    ServiceStatus status() {
        ServiceStatus st;
        memset(&st, 0, sizeof st);
        EXPECT_TRUE(scm_query_status(service, &st)) << strerror(errno);
        return st;
    }
    ServiceStatus interrogate() {
        ServiceStatus st;
        memset(&st, 0, sizeof st);
        EXPECT_TRUE(scm_control_service(service, SERVICE_CONTROL_INTERROGATE, &st)) << strerror(errno);
        return st;
    }
    ProcResult action(const std::string& word) { return run_program({kClient, "-z", word}, env(), 30000, dir); }
};

TEST_F(ServiceStatusReports, CheckPointsWhileStartingAndActionsRefused) {
    char arg0[] = "held";
    char* argv[] = {arg0};
    ASSERT_TRUE(scm_start_service(service, 1, argv)) << strerror(errno);
    ASSERT_TRUE(eventually([&] { return status().check_point == 1; }, 10000));
    ServiceStatus st = status();
    EXPECT_EQ(st.current_state, SERVICE_START_PENDING);
    EXPECT_EQ(st.wait_hint, 3000);
    EXPECT_EQ(st.controls_accepted, 0);

    // Interrogate repeats the current state with the next check point.
    for (int32_t expected : {2, 3}) {
        st = interrogate();
        EXPECT_EQ(st.current_state, SERVICE_START_PENDING);
        EXPECT_EQ(st.check_point, expected);
        EXPECT_EQ(st.wait_hint, 0);
        EXPECT_EQ(status().check_point, expected);
    }

    // A starting service takes no stop: stop and remove fail, start finds it
    // started.
    const std::string refused = "Error stopping service 'Kestrane98 Client' - Device or resource busy (0x10)\n";
    struct Case {
        const char* word;
        std::string out;
    } cases[] = {
        {"stop", refused},
        {"remove", refused + "Unable to remove the 'Kestrane98 Client' service.\n"},
        {"start", "The service 'Kestrane98 Client' is already started.\n"},
    };
    for (const Case& c : cases) {
        ProcResult r = action(c.word);
        ASSERT_FALSE(r.timed_out) << c.word;
        EXPECT_EQ(r.status, 1) << c.word;
        EXPECT_EQ(r.out, c.out) << c.word;
        EXPECT_EQ(r.err, "") << c.word;
    }
    EXPECT_EQ(access(file("service").c_str(), F_OK), 0);
    EXPECT_EQ(status().current_state, SERVICE_START_PENDING);

    // Running: check point 0, and an interrogate does not count.
    write_file(root + "/release", "");
    ASSERT_TRUE(eventually([&] { return status().current_state == SERVICE_RUNNING; }, 10000));
    st = interrogate();
    EXPECT_EQ(st.current_state, SERVICE_RUNNING);
    EXPECT_EQ(st.check_point, 0);
    EXPECT_EQ(st.controls_accepted, SERVICE_ACCEPT_STOP);

    // The stop is reported with the counter where the interrogates left it.
    ASSERT_TRUE(scm_control_service(service, SERVICE_CONTROL_STOP, &st)) << strerror(errno);
    EXPECT_EQ(st.current_state, SERVICE_STOP_PENDING);
    EXPECT_EQ(st.check_point, 4);
    ASSERT_TRUE(eventually([&] { return status().current_state == SERVICE_STOPPED; }, 10000));
    EXPECT_EQ(status_value("check_point"), "0");
}

}  // namespace

// Started by the layer, this program is the stand-in service; otherwise it
// runs the tests.
int main(int argc, char** argv) {
    if (getenv("KESTRANE_SERVICE_LAUNCH")) {
        static const ServiceTableEntry table[] = {{SERVICE_NAME, held_service_main}};
        return scm_start_dispatcher(table, 1) ? 0 : 3;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
