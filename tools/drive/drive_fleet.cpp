/*
 * Takes a fleet of load clients through one run over their control connections: connect, an
 * optional test fetch, setup, start, watching until the results are in, and the closing command.
 * The steps give each client a thread of its own and join the threads before they return, but the
 * start command goes out from the calling thread so that the clients start close together. A
 * client that fails has its link closed and is skipped by later steps; one that delivers its
 * results becomes finished and gets the closing command.
 */
#include "drive_fleet.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <strings.h>
#include <thread>

#include "drive_progress.h"

namespace {

// The position in the table is the numeric run state, so the order must follow the DRIVE_
// constants, with DRIVE_RESULT last; both lookups below use it as their bound.
const char* const kStateNames[] = {"ERROR", "SETUP", "SYNC", "RAMPUP", "RUN", "RAMPDOWN", "SHUTDOWN", "RESULT"};

std::string chomp(const std::string& line) {
    std::string s = line;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

std::string seconds_text(double s) {
    char b[32];
    snprintf(b, sizeof b, "%.1f s", s);
    return b;
}

// What went wrong with one command, in the words kestrane-drive uses.
std::string command_failure(const std::string& line, ReplyEnd end, const std::vector<std::string>& lines) {
    // Without a blank, find returns npos and substr takes the whole line, so a bare command such
    // as INIT is its own keyword.
    std::string keyword = line.substr(0, line.find(' '));
    // The last line of the reply holds the reason for the refusal and is quoted without its line
    // end.
    if (end == REPLY_REFUSED && !lines.empty()) return keyword + ": refused: " + chomp(lines.back());
    return keyword + ": " + reply_end_text(end);
}

// Runs fn on every active client, each on its own thread, and waits for all.
template <typename Fn>
void for_each_active(Fleet& fleet, Fn fn) {
    std::vector<std::thread> threads;
    for (auto& c : fleet) {
        if (c->outcome.load() != CLIENT_ACTIVE) continue;
        FleetClient* client = c.get();
        // fn can be captured by reference because the threads are joined before this function
        // returns. Its calls run at the same time, so fn should change nothing but its own client.
        threads.emplace_back([client, &fn]() { fn(client); });
    }
    for (std::thread& t : threads) t.join();
}

// One command that must answer "200 OK"; the client fails otherwise.
bool command_ok(FleetClient* c, const std::string& line, int timeout_ms, std::vector<std::string>* out = nullptr) {
    std::vector<std::string> local;
    // The reply is collected even when the caller does not want it, as the failure text below
    // quotes its last line.
    std::vector<std::string>* lines = out ? out : &local;
    ReplyEnd end = link_command(&c->link, line, timeout_ms, lines);
    if (end == REPLY_OK) {
        c->last_answer_ms = drive_now_ms();
        return true;
    }
    fleet_fail(c, command_failure(line, end, *lines));
    return false;
}

// The run state shown by a QUERY reply; -1 when it has none.
int32_t query_state(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) {
        if (l.compare(0, 6, "State:") != 0) continue;
        // Skips the padding behind the label, so "State:   RUN" gives RUN. A name that is not in
        // the table also ends as -1.
        size_t start = l.find_first_not_of(' ', 6);
        if (start == std::string::npos) return -1;
        return drive_state_value(chomp(l.substr(start)));
    }
    return -1;
}

void sleep_for_ms(int64_t ms) {
    // A wait that is already over is 0 or negative and returns at once.
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The heartbeat of one client: QUERY until RESULT, then RESULTS.
// A refusal that says the client does not know the command.
bool unknown_command(ReplyEnd end, const std::vector<std::string>& lines) {
    // The blank after 401 is part of the comparison, so the code has to stand alone.
    return end == REPLY_REFUSED && !lines.empty() && lines.back().compare(0, 4, "401 ") == 0;
}

// One heartbeat: the run state, from STATS while *use_stats (switched off
// for good when the client does not know it) or from QUERY.
ReplyEnd heartbeat(FleetClient* c, int timeout_ms, bool* use_stats, int32_t* state, std::string* keyword,
                   std::vector<std::string>* lines) {
    // When STATS turns out to be unknown, the same heartbeat goes on with QUERY, so no beat is
    // lost. The flag belongs to the caller's loop for this client, and later beats start with
    // QUERY.
    if (*use_stats) {
        JsonValue stats;
        *keyword = "STATS";
        ReplyEnd end = fetch_stats(&c->link, timeout_ms, &stats, lines);
        if (end == REPLY_OK) {
            *state = drive_state_value(stats.str("state"));
            // The progress callback runs on another thread during the watch, so the shared copy is
            // replaced under the mutex.
            std::lock_guard<std::mutex> guard(c->stats_mutex);
            c->latest_stats = stats;
            return end;
        }
        if (!unknown_command(end, *lines)) return end;
        *use_stats = false;
    }
    *keyword = "QUERY";
    ReplyEnd end = link_command(&c->link, "QUERY", timeout_ms, lines);
    if (end == REPLY_OK) *state = query_state(*lines);
    return end;
}

// Asks for the state in a loop until RESULT, then fetches the results. It ends in one of two ways:
// the client has failed with a reason, or its results are stored and it is finished.
void watch_client(FleetClient* c, const DriveOptions& o, int64_t run_start_ms, bool use_stats) {
    const int64_t rampup = (int64_t)o.rampup_s * 1000, run = (int64_t)o.run_s * 1000,
                  rampdown = (int64_t)o.rampdown_s * 1000;
    // The ends of the three phases and, half a second later, the time RESULT is expected. With 10,
    // 60 and 5 seconds these are 10000, 70000, 75000 and 75500 ms after the start.
    const int64_t phase_due[] = {run_start_ms + rampup, run_start_ms + rampup + run,
                                 run_start_ms + rampup + run + rampdown, run_start_ms + rampup + run + rampdown + 500};
    const int64_t result_due_ms = phase_due[3];
    const int heartbeat_ms = (int)(o.heartbeat_s * 1000.0);
    const int silence_ms = (int)(o.heartbeat_timeout_s * 1000.0);
    const int64_t give_up_ms = result_due_ms + (int64_t)o.timeout_s * 1000;
    for (;;) {
        // Taken before the question goes out, so the time spent waiting for the answer is part of
        // the interval and the beats do not drift.
        int64_t asked = drive_now_ms();
        std::vector<std::string> lines;
        std::string keyword;
        int32_t state = -1;
        ReplyEnd end = heartbeat(c, silence_ms, &use_stats, &state, &keyword, &lines);
        if (end == REPLY_TIMEOUT) {
            fleet_fail(c, "no answer to " + keyword + " within " + seconds_text(o.heartbeat_timeout_s));
            return;
        }
        if (end != REPLY_OK) {
            fleet_fail(c, command_failure(keyword, end, lines));
            return;
        }
        c->last_answer_ms = drive_now_ms();
        if (state < 0) {
            fleet_fail(c, keyword + ": no run state in the reply");
            return;
        }
        c->state = state;
        // RESULT is the one state that ends the loop well, before the checks for a run gone wrong.
        if (state == DRIVE_RESULT) break;
        // The states before RAMPUP are ERROR, SETUP and SYNC; a client that reports one of them
        // after its start is no longer in the run.
        if (state < DRIVE_RAMPUP) {
            fleet_fail(c, std::string("the run left its phases (state ") + drive_state_name(state) + ")");
            return;
        }
        // Catches a client that answers each heartbeat but never gets to RESULT; a silent one has
        // already failed by the timeout above.
        if (drive_now_ms() > give_up_ms) {
            fleet_fail(c, "did not reach RESULT " + std::to_string(o.timeout_s) + " s after its schedule's end");
            return;
        }
        // The next QUERY: a heartbeat on, or just after the next phase is
        // due when that comes first, so that phases are seen on time.
        int64_t wake = asked + heartbeat_ms;
        for (int64_t due : phase_due) {
            // The 20 ms let the client make its change of phase first. With a beat of 5000 ms
            // asked at 8000 and a phase due at 10000, the wake time is 10020 instead of 13000.
            // Phases already passed are left out by the first condition.
            if (due + 20 > asked && due + 20 < wake) wake = due + 20;
        }
        sleep_for_ms(wake - drive_now_ms());
    }
    std::vector<std::string> lines;
    // command_ok has already recorded the failure, so returning is enough.
    if (!command_ok(c, "RESULTS", o.timeout_s * 1000, &lines)) return;
    if (use_stats) {
        // The last STATS, for the summary; its results stand without it.
        JsonValue stats;
        std::vector<std::string> stats_lines;
        ReplyEnd end = fetch_stats(&c->link, o.timeout_s * 1000, &stats, &stats_lines);
        if (end == REPLY_OK) {
            c->final_stats = stats;
        } else if (!unknown_command(end, stats_lines)) {
            fleet_fail(c, command_failure("STATS", end, stats_lines));
            return;
        }
    }
    // Stored before the outcome changes, so that a thread which sees CLIENT_FINISHED finds the
    // results in place.
    c->results = lines;
    c->outcome = CLIENT_FINISHED;
}

}  // namespace

const char* drive_state_name(int32_t state) {
    return state >= 0 && state <= DRIVE_RESULT ? kStateNames[state] : "?";
}

// Ignores case and returns -1 for a name that is not in the table.
int32_t drive_state_value(const std::string& name) {
    for (int32_t i = 0; i <= DRIVE_RESULT; i++) {
        if (strcasecmp(name.c_str(), kStateNames[i]) == 0) return i;
    }
    return -1;
}

void fleet_fail(FleetClient* c, const std::string& why) {
    // The first reason is kept: a later call for a failed client changes nothing, and a finished
    // client can't be turned into a failed one.
    if (c->outcome.load() != CLIENT_ACTIVE) return;
    c->failure = why;
    c->failed_at_ms = drive_now_ms();
    c->failed_in = c->state.load();
    link_close(&c->link);
    // Set last, after the reason, the time and the state are stored, because other threads look at
    // the outcome to decide whether those fields count.
    c->outcome = CLIENT_FAILED;
}

size_t fleet_count(const Fleet& fleet, ClientOutcome outcome) {
    size_t n = 0;
    for (const auto& c : fleet) n += c->outcome.load() == outcome ? 1 : 0;
    return n;
}

void fleet_connect(Fleet& fleet, const DriveOptions& o) {
    for_each_active(fleet, [&o](FleetClient* c) {
        std::string greeting, error;
        if (!link_open(&c->link, c->where, o.connect_timeout_s * 1000, &greeting, &error)) {
            fleet_fail(c, error);
            return;
        }
        c->greeting = chomp(greeting);
        c->last_answer_ms = drive_now_ms();
    });
}

void fleet_preflight(Fleet& fleet, const DriveOptions& o) {
    // The test fetch is optional; without a URL the step leaves the fleet as it is.
    if (o.preflight_url.empty()) return;
    // FETCHURL answers one line: "200 OK" or what went wrong.
    for_each_active(fleet, [&o](FleetClient* c) {
        std::string line;
        ReplyEnd end = REPLY_OK;
        if (!link_send(&c->link, "FETCHURL " + o.preflight_url)) {
            fleet_fail(c, "pre-flight: FETCHURL: " + std::string(reply_end_text(REPLY_CLOSED)));
        } else if (!link_read_line(&c->link, o.timeout_s * 1000, &line, &end)) {
            fleet_fail(c, "pre-flight: FETCHURL: " + std::string(reply_end_text(end)));
        } else if (!link_is_ok_line(line)) {
            // Any line other than the OK line is taken as the client's own account of what went
            // wrong and is quoted.
            fleet_fail(c, "pre-flight: cannot fetch " + o.preflight_url + ": " + chomp(line));
        } else {
            c->last_answer_ms = drive_now_ms();
        }
    });
}

void fleet_setup(Fleet& fleet, const DriveOptions& o, const std::string& workload) {
    for_each_active(fleet, [&o, &workload](FleetClient* c) {
        // The index makes the clients distinct: with a seed of 100, client 3 is named drive-3,
        // gets the number 3 and is seeded with 103, so no two clients share a seed.
        const int32_t i = c->index;
        std::vector<std::string> setup = {
            "CLIENT drive-" + std::to_string(i),
            "CLIENTNUM " + std::to_string(i),
            "SERVER " + o.server_name,
            "HTTPPROTO " + std::to_string(o.http_level),
            "LOADGEN " + std::to_string(o.generators),
            "RAMPUP " + std::to_string(o.rampup_s),
            "RUN " + std::to_string(o.run_s),
            "RAMPDOWN " + std::to_string(o.rampdown_s),
            // INIT without auto-advance: the generators are made and wait at
            // the start until DORAMPUP.
            "AUTOADV 0",
            "SRANDOM " + std::to_string(o.seed + c->index),
            workload,
        };
        // The protocol before INIT, which hands it to the run; none unless asked.
        if (!tlsproto_line(o).empty()) setup.push_back(tlsproto_line(o));
        setup.push_back("INIT");
        for (const std::string& line : setup) {
            // Stops at the first refusal, as command_ok has closed the link by then; INIT is thus
            // sent only after the settings before it were accepted.
            if (!command_ok(c, line, o.timeout_s * 1000)) return;
        }
        // Set here without asking the client, so the progress shown is right before the first
        // heartbeat.
        c->state = DRIVE_SYNC;
    });
}

// Starts the fleet and returns an upper bound for the start skew in microseconds, or -1 when no
// client started.
int64_t fleet_start(Fleet& fleet, const DriveOptions& o) {
    const int timeout_ms = o.timeout_s * 1000;
    // Turns on the advance that setup left off. The clients have answered this before the first
    // DORAMPUP is sent, so the start itself is a single short command.
    for_each_active(fleet, [timeout_ms](FleetClient* c) { command_ok(c, "AUTOADV 1", timeout_ms); });

    // Every DORAMPUP goes out before any reply is read.
    std::vector<FleetClient*> started;
    for (auto& c : fleet) {
        if (c->outcome.load() != CLIENT_ACTIVE) continue;
        // Stamped before the send, so that the time the send takes is inside the skew bound.
        c->start_sent_us = drive_now_us();
        if (!link_send(&c->link, "DORAMPUP")) {
            fleet_fail(c.get(), "DORAMPUP: " + std::string(reply_end_text(REPLY_CLOSED)));
            continue;
        }
        started.push_back(c.get());
    }
    // Their replies, stamped as they arrive: "200 OK", or the refusal line
    // followed by "200 OK".
    std::vector<std::string> refusal(started.size());
    // refusal and done run parallel to started: the same index means the same client.
    std::vector<bool> done(started.size(), false);
    size_t left = started.size();
    // One deadline for the whole fleet, so slow clients do not add up their waits.
    const int64_t deadline = drive_now_ms() + timeout_ms;
    while (left > 0) {
        // Built anew in each round so that clients already done drop out. which leads from the
        // poll slot back to the client: if 0 and 2 are waiting, slot 1 belongs to client 2.
        std::vector<struct pollfd> fds;
        std::vector<size_t> which;
        for (size_t i = 0; i < started.size(); i++) {
            if (done[i]) continue;
            fds.push_back({started[i]->link.fd, POLLIN, 0});
            which.push_back(i);
        }
        int64_t wait = deadline - drive_now_ms();
        if (wait <= 0) break;
        int r = poll(fds.data(), fds.size(), (int)(wait > 1000 ? 1000 : wait));
        // An interrupted poll goes another round; any other error leaves the loop, and the clients
        // still waiting fail below.
        if (r < 0 && errno != EINTR) break;
        // One stamp for the whole batch, taken before the replies are handled, so work on the
        // first clients does not make the later ones look slow.
        int64_t at = drive_now_us();
        for (size_t k = 0; r > 0 && k < fds.size(); k++) {
            if (fds[k].revents == 0) continue;
            size_t i = which[k];
            FleetClient* c = started[i];
            int got = link_receive(&c->link);
            // 0 means the other side has closed. EAGAIN and EWOULDBLOCK mean there is nothing to
            // read yet, so the client stays in the list.
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                fleet_fail(c, "DORAMPUP: " + std::string(reply_end_text(got == 0 ? REPLY_CLOSED : REPLY_ERROR)));
                done[i] = true;
                left--;
                continue;
            }
            std::string line;
            // One read can bring several lines, so lines are taken until the OK line or until no
            // complete one is left.
            while (!done[i] && link_take_line(&c->link, &line)) {
                if (link_is_ok_line(line)) {
                    done[i] = true;
                    left--;
                    // The OK line ends the reply in both cases, so the line noted before it
                    // decides whether the start was refused.
                    if (!refusal[i].empty()) {
                        fleet_fail(c, "DORAMPUP: refused: " + chomp(refusal[i]));
                    } else {
                        c->start_ok_us = at;
                        c->last_answer_ms = at / 1000;
                        // Without a ramp-up phase the client is in RUN from the start.
                        c->state = o.rampup_s > 0 ? DRIVE_RAMPUP : DRIVE_RUN;
                    }
                } else {
                    refusal[i] = line;
                }
            }
        }
    }
    for (size_t i = 0; i < started.size(); i++) {
        if (!done[i]) fleet_fail(started[i], "DORAMPUP: " + std::string(reply_end_text(REPLY_TIMEOUT)));
    }
    int64_t first = -1, last = -1;
    for (FleetClient* c : started) {
        if (c->outcome.load() != CLIENT_ACTIVE) continue;
        if (first < 0 || c->start_sent_us < first) first = c->start_sent_us;
        if (c->start_ok_us > last) last = c->start_ok_us;
    }
    // From the first send to the last OK: sends at 1000 and 1400 with answers at 2500 and 3100
    // give 2100. The clients began somewhere between, so their starts can't lie further apart.
    // Failed clients are left out.
    return first < 0 ? -1 : last - first;
}

// The watching is done by one thread per client, while the calling thread runs the progress
// callback about ten times a second.
void fleet_watch(Fleet& fleet, const DriveOptions& o, int64_t run_start_ms, bool use_stats,
                 void (*progress)(Fleet&, void*), void* progress_data) {
    std::vector<std::thread> threads;
    std::atomic<size_t> running{0};
    for (auto& c : fleet) {
        if (c->outcome.load() != CLIENT_ACTIVE) continue;
        FleetClient* client = c.get();
        // Counted before the thread exists; if the thread did it, the loop below could see 0 and
        // stop showing progress too early.
        running++;
        threads.emplace_back([client, &o, run_start_ms, use_stats, &running]() {
            watch_client(client, o, run_start_ms, use_stats);
            running--;
        });
    }
    while (running.load() > 0) {
        if (progress) progress(fleet, progress_data);
        sleep_for_ms(100);
    }
    for (std::thread& t : threads) t.join();
    // Called once more after the join, so the last display shows the final outcome of each client.
    if (progress) progress(fleet, progress_data);
}

void fleet_end(Fleet& fleet, const DriveOptions& o) {
    const std::string last = o.terminate ? "TERMINATE" : "QUIT";
    std::mutex print;
    std::vector<std::thread> threads;
    for (auto& c : fleet) {
        // Failed clients need no farewell, as fleet_fail has closed their links.
        if (c->outcome.load() != CLIENT_FINISHED) continue;
        FleetClient* client = c.get();
        threads.emplace_back([client, &o, &last, &print]() {
            std::vector<std::string> lines;
            ReplyEnd end = link_command(&client->link, last, o.timeout_s * 1000, &lines);
            // A failure here is printed and changes no outcome, because the results are already
            // in; the mutex keeps the messages of different threads apart.
            if (end != REPLY_OK) {
                std::lock_guard<std::mutex> guard(print);
                fprintf(stderr, "kestrane-drive: client %s: %s\n", client->link.name.c_str(),
                        command_failure(last, end, lines).c_str());
            }
            link_close(&client->link);
        });
    }
    for (std::thread& t : threads) t.join();
}
