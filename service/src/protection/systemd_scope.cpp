/*
 * Starts systemd slices, looks up their control groups and puts processes into scopes, all through
 * sd-bus calls to systemd's manager that block the calling thread. The SystemdScopes methods each
 * open a Manager of their own, whose connection, map of ended jobs and deadline last for that one
 * operation. A start call answers with a job path alone, so wait_job runs the connection until the
 * JobRemoved handler has put that path into the map. Failures come back as text; the D-Bus error
 * name travels beside it in a BusError, for the code that picks its next step by it.
 */
#include "service/src/protection/systemd_scope.hpp"

#include <fmt/format.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>

#include "common/log.hpp"
#include "common/process.hpp"

namespace corvale::service {

namespace {

constinit const log::Logger logger{"corvale_service::split_tunnel"};

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";

// Sends what is still queued, closes the connection and drops the reference, so a Bus going out of
// scope ends the connection on early returns too.
struct BusClose {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
// Strings read from a message point into it, so a Message has to outlive the use of them, or they
// must be copied first.
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
struct SlotUnref {
    void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

// Starts out unset, as sd_bus_call requires of the error it fills, and frees its contents once; a
// copy would free the same strings again. While nothing has been filled in, is() answers false for
// any name, which place() relies on.
struct BusError {
    sd_bus_error e{nullptr, nullptr, 0};
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&e); }
    bool is(const char* name) const { return sd_bus_error_has_name(&e, name); }
};

// Prefers the text the other side sent; without one, `r` is a negative errno as sd-bus returns it,
// turned positive for os_error.
std::string failure(int r, const BusError& error) {
    if (error.e.message != nullptr) return error.e.message;
    return process::os_error(-r);
}

// At least 1, because sd_bus_call takes 0 as its default timeout and a negative count would become
// a huge unsigned one. So 1.5 ms gives 1500, while 400 ns, which truncates to 0, and -3 ms, past
// the deadline, both give 1.
std::uint64_t usec(std::chrono::steady_clock::duration d) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return us > 0 ? static_cast<std::uint64_t>(us) : 1;
}

// One short-lived connection per operation: the manager's own socket sends every signal to
// every client, which a connection kept open would have to drain.
class Manager {
  public:
    static std::expected<Manager, std::string> open(const SystemdAccess& access) {
        sd_bus* raw = nullptr;
        int r = sd_bus_new(&raw);
        if (r < 0) return std::unexpected(process::os_error(-r));
        // The raw pointer gets its owner before anything else can fail, so the returns below
        // release it. The deadline starts here too, so connecting uses up part of the time.
        Manager m(Bus(raw), access.timeout);
        r = sd_bus_set_address(raw, access.bus_address.c_str());
        if (r >= 0) r = sd_bus_start(raw);
        if (r < 0)
            return std::unexpected(fmt::format("cannot reach systemd at {}: {}", access.bus_address,
                                               process::os_error(-r)));
        // The jobs this connection starts end with this signal, which the manager sends on
        // its own socket unasked; the reply to the start may come after it.
        sd_bus_slot* slot = nullptr;
        // The match has to exist before any start is sent, or a job that ends quickly would go
        // unrecorded and wait_job would run into the deadline.
        r = sd_bus_match_signal(raw, &slot, nullptr, kManagerPath, kManager, "JobRemoved",
                                &Manager::on_job_removed, m.jobs_.get());
        if (r < 0) return std::unexpected(process::os_error(-r));
        m.slot_.reset(slot);
        return m;
    }

    std::expected<Message, std::string> new_call(const char* method) {
        sd_bus_message* raw = nullptr;
        int r = sd_bus_message_new_method_call(bus_.get(), &raw, kDestination, kManagerPath,
                                               kManager, method);
        if (r < 0) return std::unexpected(process::os_error(-r));
        return Message(raw);
    }

    // The reply, or the error with its D-Bus name kept in `error`.
    std::expected<Message, std::string> call(sd_bus_message* m, BusError& error) {
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call(bus_.get(), m, usec(left()), &error.e, &reply);
        if (r < 0) return std::unexpected(failure(r, error));
        return Message(reply);
    }

    // Waits for the job a start returned, and tells how it ended.
    std::expected<void, std::string> wait_job(sd_bus_message* reply, std::string_view unit) {
        const char* path = nullptr;
        int r = sd_bus_message_read(reply, "o", &path);
        if (r < 0) return std::unexpected(process::os_error(-r));
        const std::string job = path;
        // The signal may have been queued while sd_bus_call waited for its reply, so queued
        // messages are handled before any waiting. A positive result means one was handled and the
        // map is worth another look; 0 means none is left, and only then does the deadline count
        // and the wait begin.
        while (!jobs_->contains(job)) {
            r = sd_bus_process(bus_.get(), nullptr);
            if (r < 0) return std::unexpected(process::os_error(-r));
            if (r > 0) continue;
            if (left() <= std::chrono::steady_clock::duration::zero())
                return std::unexpected(fmt::format("systemd did not start {} in time", unit));
            r = sd_bus_wait(bus_.get(), usec(left()));
            if (r < 0) return std::unexpected(process::os_error(-r));
        }
        // The map records how a job ended, not just that it did: any result but "done" means the
        // unit did not come up, and the result goes into the error text.
        const std::string& result = jobs_->at(job);
        if (result != "done")
            return std::unexpected(fmt::format("systemd could not start {} ({})", unit, result));
        return {};
    }

    // A unit's control group while it has one; nothing for a unit systemd does not know.
    std::expected<std::optional<std::string>, std::string> control_group(std::string_view unit,
                                                                         const char* interface) {
        auto m = new_call("GetUnit");
        if (!m) return std::unexpected(m.error());
        const std::string name(unit);
        int r = sd_bus_message_append(m->get(), "s", name.c_str());
        if (r < 0) return std::unexpected(process::os_error(-r));
        BusError error;
        auto reply = call(m->get(), error);
        if (!reply) {
            // Told by the D-Bus name rather than the text: an unknown unit is an ordinary answer
            // here, while other failures stay errors.
            if (error.is("org.freedesktop.systemd1.NoSuchUnit")) return std::nullopt;
            return std::unexpected(reply.error());
        }
        const char* path = nullptr;
        r = sd_bus_message_read(reply->get(), "o", &path);
        if (r < 0) return std::unexpected(process::os_error(-r));
        BusError get_error;
        char* value = nullptr;
        // The property belongs to the interface of the unit's type, hence the caller names it. The
        // value is allocated for the caller, so it is copied into a string and then freed.
        r = sd_bus_get_property_string(bus_.get(), kDestination, path, interface, "ControlGroup",
                                       &get_error.e, &value);
        if (r < 0) return std::unexpected(failure(r, get_error));
        std::string group = value;
        ::free(value);
        // A unit systemd knows but that has no control group at the moment counts the same as an
        // unknown one.
        if (group.empty()) return std::nullopt;
        return group;
    }

  private:
    Manager(Bus bus, std::chrono::milliseconds timeout)
        : bus_(std::move(bus)),
          jobs_(std::make_unique<std::map<std::string, std::string>>()),
          deadline_(std::chrono::steady_clock::now() + timeout) {}

    // Records each job the manager reports, other clients' included, since the path of our own may
    // not be known yet; wait_job picks its job out by path. The strings are copied because the
    // message does not outlast the handler, and 0 lets the connection carry on.
    static int on_job_removed(sd_bus_message* m, void* userdata, sd_bus_error*) {
        std::uint32_t id = 0;
        const char *job = nullptr, *unit = nullptr, *result = nullptr;
        if (sd_bus_message_read(m, "uoss", &id, &job, &unit, &result) >= 0)
            static_cast<std::map<std::string, std::string>*>(userdata)->emplace(job, result);
        return 0;
    }

    // What remains of the single budget shared by the steps of an operation, negative once it is
    // spent. With a timeout of 2 s and a start reply after 0.5 s, wait_job has 1.5 s.
    std::chrono::steady_clock::duration left() const {
        return deadline_ - std::chrono::steady_clock::now();
    }

    // Declared in this order so that the slot goes before the bus it belongs to.
    Bus bus_;
    // On the heap because the signal handler holds its address: Manager is moved out of open(),
    // and a map stored directly in it would move away from that pointer. It is declared before the
    // slot, so the handler is gone before the map is.
    std::unique_ptr<std::map<std::string, std::string>> jobs_;
    Slot slot_;
    std::chrono::steady_clock::time_point deadline_;
};

// What systemd names the group with goes into an nft rule between quotes.
bool plain_group_path(std::string_view path) {
    // Refuses the empty path, the root "/" alone, relative paths and any ".." component: "/a/../b"
    // and "/a/.." fail, while "/a..b" passes.
    if (path.size() < 2 || path.front() != '/' || path.find("/../") != std::string_view::npos ||
        path.ends_with("/.."))
        return false;
    // A list of allowed characters, so a quote, a space, a backslash or a control character cannot
    // end or alter the quoted string in the rule.
    for (char c : path) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '/' || c == '.' || c == '-' || c == '_' || c == '@' || c == ':';
        if (!ok) return false;
    }
    return true;
}

// Adds the process to a scope that is already running. The caller reads the error's name from
// `error` to tell a missing scope from other failures.
std::expected<void, std::string> attach(Manager& manager, const ScopeUnits& units, pid_t pid,
                                        BusError& error) {
    auto m = manager.new_call("AttachProcessesToUnit");
    if (!m) return std::unexpected(m.error());
    const std::string scope(units.scope);
    // An array is passed as its element count followed by the elements: here 1 and the one pid.
    int r = sd_bus_message_append(m->get(), "ssau", scope.c_str(), "", 1,
                                  static_cast<std::uint32_t>(pid));
    if (r < 0) return std::unexpected(process::os_error(-r));
    auto reply = manager.call(m->get(), error);
    if (!reply) return std::unexpected(reply.error());
    return {};
}

// Creates the scope with the process as its first member, then waits for the job, as the reply
// only says that the start was queued. If the job fails or times out, `error` stays unset, since
// the call itself succeeded.
std::expected<void, std::string> start_scope(Manager& manager, const ScopeUnits& units, pid_t pid,
                                             BusError& error) {
    auto m = manager.new_call("StartTransientUnit");
    if (!m) return std::unexpected(m.error());
    const std::string scope(units.scope), slice(units.slice), description(units.description);
    sd_bus_message* msg = m->get();
    // Each append runs only if those before it succeeded, so the first failure stays in `r` and is
    // checked once at the end.
    int r = sd_bus_message_append(msg, "ss", scope.c_str(), "fail");
    if (r >= 0) r = sd_bus_message_open_container(msg, 'a', "(sv)");
    if (r >= 0) r = sd_bus_message_append(msg, "(sv)", "Description", "s", description.c_str());
    if (r >= 0) r = sd_bus_message_append(msg, "(sv)", "Slice", "s", slice.c_str());
    // Only a delegated unit takes further processes (AttachProcessesToUnit).
    if (r >= 0) r = sd_bus_message_append(msg, "(sv)", "Delegate", "b", 1);
    // A scope that failed goes at once, or it would block the next one of its name.
    if (r >= 0) r = sd_bus_message_append(msg, "(sv)", "CollectMode", "s", "inactive-or-failed");
    if (r >= 0)
        r = sd_bus_message_append(msg, "(sv)", "PIDs", "au", 1, static_cast<std::uint32_t>(pid));
    if (r >= 0) r = sd_bus_message_close_container(msg);
    // The method's last argument, an array of auxiliary units, has to be present even with no
    // elements.
    if (r >= 0) r = sd_bus_message_append(msg, "a(sa(sv))", 0);
    if (r < 0) return std::unexpected(process::os_error(-r));
    auto reply = manager.call(msg, error);
    if (!reply) return std::unexpected(reply.error());
    return manager.wait_job(reply->get(), units.scope);
}

}  // namespace

// Looks only for the run directory and makes no connection, so true does not yet mean that the
// manager answers.
bool systemd_running(const SystemdAccess& access) {
    return ::access(access.run_dir.c_str(), F_OK) == 0;
}

// Each operation's time at debug level, as for the outside tools: the calls are synchronous.
class Timed {
  public:
    // Keeps the pointer, not a copy, so the text must outlive the object; the callers pass
    // literals. They also declare it before the Manager, so the time logged includes closing the
    // connection, on failed returns as well.
    explicit Timed(const char* what) : what_(what), start_(std::chrono::steady_clock::now()) {}
    ~Timed() {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - start_)
                      .count();
        logger->debug("systemd: {} took {:.1f} ms", what_, static_cast<double>(us) / 1000.0);
    }
    Timed(const Timed&) = delete;
    Timed& operator=(const Timed&) = delete;

  private:
    const char* what_;
    std::chrono::steady_clock::time_point start_;
};

std::expected<std::string, std::string> SystemdScopes::start_slice() const {
    Timed timed(units_.slice == kExcludedSlice ? "starting corvale.slice"
                                               : "starting corvale-included.slice");
    auto manager = Manager::open(access_);
    if (!manager) return std::unexpected(manager.error());
    auto m = manager->new_call("StartUnit");
    if (!m) return std::unexpected(m.error());
    const std::string slice(units_.slice);
    int r = sd_bus_message_append(m->get(), "ss", slice.c_str(), "replace");
    if (r < 0) return std::unexpected(process::os_error(-r));
    BusError error;
    auto reply = manager->call(m->get(), error);
    if (!reply)
        return std::unexpected(fmt::format("systemd could not start {}: {}", slice, reply.error()));
    // The group is asked for only after the job has ended, when the slice is up.
    if (auto done = manager->wait_job(reply->get(), slice); !done)
        return std::unexpected(done.error());
    auto group = manager->control_group(slice, "org.freedesktop.systemd1.Slice");
    if (!group) return std::unexpected(group.error());
    if (!*group) return std::unexpected(fmt::format("systemd shows no control group of {}", slice));
    if (!plain_group_path(**group))
        return std::unexpected(
            fmt::format("systemd shows the control group of {} as \"{}\"", slice, **group));
    return **group;
}

// Looks without starting anything. An unreachable manager, an unknown slice and an unusable path
// all give nothing, so the caller cannot tell them apart.
std::optional<std::string> SystemdScopes::slice_group() const {
    Timed timed("looking a slice up");
    auto manager = Manager::open(access_);
    if (!manager) return std::nullopt;
    auto group = manager->control_group(units_.slice, "org.freedesktop.systemd1.Slice");
    if (!group || !*group || !plain_group_path(**group)) return std::nullopt;
    return **group;
}

std::expected<void, std::string> SystemdScopes::place(pid_t pid) const {
    Timed timed(units_.scope == kExcludedScope ? "placing a process in corvale-excluded.scope"
                                               : "placing a process in corvale-included.scope");
    auto manager = Manager::open(access_);
    if (!manager) return std::unexpected(manager.error());
    std::string last;
    // The scope may be going away between the two calls (its last process ended): then the
    // start finds it still there, and the next attach finds it gone.
    for (int attempt = 0; attempt < 3; ++attempt) {
        BusError attach_error;
        auto attached = attach(*manager, units_, pid, attach_error);
        if (attached) return {};
        last = attached.error();
        // Only a missing or inactive scope is worth a start; any other refusal would meet the
        // start as well, so it is returned as it is.
        if (!attach_error.is("org.freedesktop.systemd1.NoSuchUnit") &&
            !attach_error.is("org.freedesktop.systemd1.UnitInactive"))
            break;
        BusError start_error;
        auto started = start_scope(*manager, units_, pid, start_error);
        if (started) {
            logger->debug("Started {} in {}", units_.scope, units_.slice);
            return {};
        }
        last = started.error();
        // Only a scope that still exists leads to another attach. A job that failed or ran out of
        // time leaves the error unset, so it ends the loop here with its own text.
        if (!start_error.is("org.freedesktop.systemd1.UnitExists")) break;
    }
    return std::unexpected(last);
}

}  // namespace corvale::service
