// A RemoteDesktop portal that stands in for the desktop's own in tests: the documented frontend
// interface, version 2 (or the version it is told), on org.freedesktop.portal.Desktop at
// /org/freedesktop/portal/desktop, with Request objects answering by their Response signal and
// Session objects with Close and Closed. It behaves as the desktops' portals do where they differ
// from the documentation: the session handle comes as a string, signals go to the caller alone
// (not broadcast), and key calls in flight are passed on in no fixed order (each is handled after
// a random delay of up to --key-jitter-us, 3000 unless told). The user's answer to the dialog is
// scripted:
//
//   ScriptedPortal --log FILE --tokens FILE [--version N] [--dialog grant|refuse|cancel]
//                  [--unknown-token dialog|refuse] [--dialog-delay-ms N] [--start-delay-ms N]
//                  [--token new|same|none] [--devices N] [--request-path documented|own]
//                  [--key-jitter-us N] [--eis 1]
//
// --tokens holds the restore tokens that are still good, one a line, so that a portal started
// again knows them. A restore with a good token starts without a dialog; an unknown one shows the
// dialog (as documented) or is refused with 2; one not of the front end's form (letters, digits,
// '_', '-') is refused with an InvalidArgument error, as the front end does. --token: every start
// that persists hands out a new token and uses the restored one up (new), hands back the restored
// one (same), or hands out none (none: the user left "remember" unticked). --devices: the device
// types a grant gives (default: those asked for). --request-path own: Request and Session objects
// at paths of the portal's choosing rather than the documented ones. --eis 1: ConnectToEIS hands
// out a socket whose far end nobody serves, and the session's key calls are refused from then on
// (as the front end does); without it the method is unknown. --start-delay-ms delays every Start's
// answer,
// --dialog-delay-ms only a dialog's. SIGUSR1 closes every session; SIGUSR2 logs "Held N", the
// number of keys that the open sessions hold pressed; a session that closes logs
// "ReleasedByClose KEY" for each key it held; SIGTERM ends the portal. Everything the
// portal is asked is appended to --log, one line each; "ready" on standard output once the name is
// taken.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr std::uint32_t keyboard = 1;

struct Session {
    std::string owner;
    std::uint32_t types = 7;
    std::uint32_t persistMode = 0;
    std::optional<std::string> restoreToken;
    bool started = false;
    std::uint32_t devices = 0;
    // Keys pressed and not yet released on this session's virtual keyboard.
    std::multiset<std::string> held;
    // ConnectToEIS handed out the session's EIS connection: key calls are refused from then on.
    bool usesEis = false;
};

struct Response {
    std::string path;
    std::string caller;
    std::uint32_t code = 0;
    std::optional<std::string> sessionHandle;
    std::optional<std::uint32_t> devices;
    std::optional<std::string> restoreToken;
};

struct Portal {
    sd_bus* bus = nullptr;
    sd_event* event = nullptr;
    std::uint32_t version = 2;
    std::string logPath;
    std::string tokensPath;
    std::string dialog = "grant";
    std::string unknownToken = "dialog";
    std::uint64_t dialogDelayMs = 0;
    std::uint64_t startDelayMs = 0;
    std::string tokenMode = "new";
    // Whether ConnectToEIS hands out a connection, and the far ends of those handed out.
    bool eis = false;
    std::vector<int> eisPeers;
    std::optional<std::uint32_t> devices;
    bool ownRequestPaths = false;
    std::uint64_t keyJitterUs = 3000;
    std::string lastRequest;
    std::map<std::string, Session> sessions;
    std::set<std::string> tokens;
    std::mt19937 random{std::random_device{}()};
    std::uint64_t counter = 0;

    void log(const std::string& line) { std::ofstream(logPath, std::ios::app) << line << "\n"; }
    void loadTokens() {
        std::ifstream in(tokensPath);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) {
                tokens.insert(line);
            }
        }
    }
    void saveTokens() {
        std::ofstream out(tokensPath, std::ios::trunc);
        for (const auto& token : tokens) {
            out << token << "\n";
        }
    }
    // An object path element of the portal's own choosing.
    std::string newPathElement() {
        return "p" + std::to_string(++counter) + "_" + std::to_string(random() % 1000000);
    }
    std::string newToken() {
        return "grant-" + std::to_string(++counter) + "-" + std::to_string(random() % 1000000);
    }
};

Portal portal;

// The caller's unique name as an object path element, as the documentation describes.
std::string senderElement(sd_bus_message* m) {
    std::string element;
    const char* sender = sd_bus_message_get_sender(m);
    for (const char* c = sender ? sender + 1 : ""; *c; ++c) {
        element += *c == '.' ? '_' : *c;
    }
    return element;
}

// Reads an a{sv} of options whose values are strings or unsigned integers.
int readOptions(sd_bus_message* m, std::map<std::string, std::string>& strings,
                std::map<std::string, std::uint32_t>& numbers) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) {
        return r;
    }
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        const char* contents = nullptr;
        char type = 0;
        if ((r = sd_bus_message_read_basic(m, 's', &key)) < 0 ||
            (r = sd_bus_message_peek_type(m, &type, &contents)) < 0) {
            return r;
        }
        if (std::strcmp(contents, "s") == 0) {
            const char* value = nullptr;
            r = sd_bus_message_read(m, "v", "s", &value);
            strings[key] = value;
        } else if (std::strcmp(contents, "u") == 0) {
            std::uint32_t value = 0;
            r = sd_bus_message_read(m, "v", "u", &value);
            numbers[key] = value;
        } else {
            r = sd_bus_message_skip(m, "v");
        }
        if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) {
            return r;
        }
    }
    return r < 0 ? r : sd_bus_message_exit_container(m);
}

int emitResponse(sd_event_source* source, std::uint64_t, void* userdata) {
    auto* response = static_cast<Response*>(userdata);
    sd_bus_message* signal = nullptr;
    sd_bus_message_new_signal(portal.bus, &signal, response->path.c_str(),
                              "org.freedesktop.portal.Request", "Response");
    sd_bus_message_set_destination(signal, response->caller.c_str());
    sd_bus_message_append(signal, "u", response->code);
    sd_bus_message_open_container(signal, 'a', "{sv}");
    if (response->sessionHandle) {
        sd_bus_message_append(signal, "{sv}", "session_handle", "s",
                              response->sessionHandle->c_str());
    }
    if (response->devices) {
        sd_bus_message_append(signal, "{sv}", "devices", "u", *response->devices);
    }
    if (response->restoreToken) {
        sd_bus_message_append(signal, "{sv}", "restore_token", "s",
                              response->restoreToken->c_str());
    }
    sd_bus_message_close_container(signal);
    sd_bus_send(portal.bus, signal, nullptr);
    sd_bus_message_unref(signal);
    delete response;
    sd_event_source_unref(source);
    return 0;
}

// Answers the call with the Request's path, then the Response signal after `delayMs`.
int reply(sd_bus_message* m, const std::string& handleToken, Response response,
          std::uint64_t delayMs = 0) {
    const std::string path =
        std::string(portalPath) + "/request/" + senderElement(m) + "/" +
        (handleToken.empty() || portal.ownRequestPaths ? portal.newPathElement() : handleToken);
    response.path = path;
    response.caller = sd_bus_message_get_sender(m);
    const int r = sd_bus_reply_method_return(m, "o", path.c_str());
    if (r < 0) {
        return r;
    }
    portal.lastRequest = path;
    sd_event_add_time_relative(portal.event, nullptr, CLOCK_MONOTONIC, delayMs * 1000, 1,
                               &emitResponse, new Response(std::move(response)));
    return 1;
}

Session* sessionOf(sd_bus_message* m, const char* path, sd_bus_error* error) {
    const auto found = portal.sessions.find(path);
    if (found == portal.sessions.end() || found->second.owner != sd_bus_message_get_sender(m)) {
        sd_bus_error_set(error, "org.freedesktop.DBus.Error.AccessDenied", "No such session");
        return nullptr;
    }
    return &found->second;
}

int createSession(sd_bus_message* m, void*, sd_bus_error*) {
    std::map<std::string, std::string> strings;
    std::map<std::string, std::uint32_t> numbers;
    if (const int r = readOptions(m, strings, numbers); r < 0) {
        return r;
    }
    const std::string token = strings.count("session_handle_token") && !portal.ownRequestPaths
                                  ? strings["session_handle_token"]
                                  : portal.newPathElement();
    const std::string path = std::string(portalPath) + "/session/" + senderElement(m) + "/" + token;
    Session session;
    session.owner = sd_bus_message_get_sender(m);
    portal.sessions[path] = session;
    portal.log("CreateSession session=" + path);
    Response response;
    response.sessionHandle = path;
    return reply(m, strings["handle_token"], response);
}

int selectDevices(sd_bus_message* m, void*, sd_bus_error* error) {
    const char* path = nullptr;
    std::map<std::string, std::string> strings;
    std::map<std::string, std::uint32_t> numbers;
    int r = sd_bus_message_read_basic(m, 'o', &path);
    if (r < 0 || (r = readOptions(m, strings, numbers)) < 0) {
        return r;
    }
    Session* session = sessionOf(m, path, error);
    if (session == nullptr) {
        return -EACCES;
    }
    if (numbers.count("types")) {
        session->types = numbers["types"];
    }
    if (portal.version >= 2) {
        session->persistMode = numbers.count("persist_mode") ? numbers["persist_mode"] : 0;
        if (strings.count("restore_token")) {
            // The front end takes only tokens of the form it hands out (letters, digits, '_' and
            // '-'); any other is refused as an invalid argument before the backend sees it.
            const std::string& token = strings["restore_token"];
            const bool wellFormed =
                !token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
                });
            if (!wellFormed) {
                portal.log("SelectDevices invalid restore_token=" + token);
                return sd_bus_error_set(error, "org.freedesktop.portal.Error.InvalidArgument",
                                        "Restore token is not valid");
            }
            session->restoreToken = token;
        }
    }
    portal.log("SelectDevices types=" + std::to_string(session->types) +
               " persist_mode=" + std::to_string(session->persistMode) +
               " restore_token=" + session->restoreToken.value_or("-"));
    return reply(m, strings["handle_token"], Response{});
}

int start(sd_bus_message* m, void*, sd_bus_error* error) {
    const char* path = nullptr;
    const char* parent = nullptr;
    std::map<std::string, std::string> strings;
    std::map<std::string, std::uint32_t> numbers;
    int r = sd_bus_message_read(m, "os", &path, &parent);
    if (r < 0 || (r = readOptions(m, strings, numbers)) < 0) {
        return r;
    }
    Session* session = sessionOf(m, path, error);
    if (session == nullptr) {
        return -EACCES;
    }
    Response response;
    std::uint64_t delay = 0;
    const bool known = session->restoreToken && portal.tokens.count(*session->restoreToken);
    if (session->restoreToken && portal.tokenMode != "same") {
        // A restore token is good once, whatever comes of it.
        portal.tokens.erase(*session->restoreToken);
        portal.saveTokens();
    }
    if (known) {
        portal.log("Restored " + *session->restoreToken);
    } else if (session->restoreToken && portal.unknownToken == "refuse") {
        portal.log("RefusedRestore " + *session->restoreToken);
        response.code = 2;
    } else {
        portal.log("Dialog " + portal.dialog);
        response.code = portal.dialog == "grant" ? 0 : portal.dialog == "refuse" ? 1 : 2;
        delay = portal.dialogDelayMs;
    }
    if (response.code == 0) {
        session->started = true;
        session->devices = portal.devices.value_or(session->types);
        response.devices = session->devices;
        if (session->persistMode != 0 && portal.version >= 2 && portal.tokenMode != "none") {
            response.restoreToken =
                portal.tokenMode == "same" && known ? *session->restoreToken : portal.newToken();
            portal.tokens.insert(*response.restoreToken);
            portal.saveTokens();
        }
    }
    r = reply(m, strings["handle_token"], response, delay + portal.startDelayMs);
    portal.log("Start response=" + std::to_string(response.code) +
               " restore_token=" + response.restoreToken.value_or("-") +
               " request=" + portal.lastRequest + " caller=" + sd_bus_message_get_sender(m));
    return r;
}

// A key call waiting for its turn: the front end passes calls on to the desktop as their turn
// comes, not in the order they came.
struct KeyCall {
    sd_bus_message* message;
    std::string member;
};

int handleKey(sd_event_source* source, std::uint64_t, void* userdata) {
    auto* call = static_cast<KeyCall*>(userdata);
    sd_bus_message* m = call->message;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const char* path = nullptr;
    std::map<std::string, std::string> strings;
    std::map<std::string, std::uint32_t> numbers;
    std::int32_t code = 0;
    std::uint32_t state = 0;
    int r = sd_bus_message_read_basic(m, 'o', &path);
    if (r >= 0) {
        r = readOptions(m, strings, numbers);
    }
    if (r >= 0) {
        r = sd_bus_message_read(m, "iu", &code, &state);
    }
    Session* session = r >= 0 ? sessionOf(m, path, &error) : nullptr;
    if (r < 0) {
        sd_bus_reply_method_errno(m, -r, nullptr);
    } else if (session == nullptr) {
        sd_bus_reply_method_error(m, &error);
    } else if (!session->started || (session->devices & keyboard) == 0) {
        sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.AccessDenied",
                                   "No keyboard in this session");
    } else if (session->usesEis) {
        sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.Failed",
                                   "Session is not allowed to call NotifyKeyboard methods");
    } else {
        char line[80];
        std::snprintf(line, sizeof line, "%s 0x%x", call->member.c_str(),
                      static_cast<unsigned>(code));
        if (state != 0) {
            session->held.insert(line);
        } else if (const auto found = session->held.find(line); found != session->held.end()) {
            session->held.erase(found);
        }
        portal.log(std::string(line) + " " + std::to_string(state));
        sd_bus_reply_method_return(m, "");
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(m);
    delete call;
    sd_event_source_unref(source);
    return 0;
}

int notifyKey(sd_bus_message* m, void*, sd_bus_error*) {
    const auto delayUs =
        std::uniform_int_distribution<std::uint64_t>(0, portal.keyJitterUs)(portal.random);
    auto* call = new KeyCall{sd_bus_message_ref(m), sd_bus_message_get_member(m)};
    const int r = sd_event_add_time_relative(portal.event, nullptr, CLOCK_MONOTONIC, delayUs, 1,
                                             &handleKey, call);
    if (r < 0) {
        sd_bus_message_unref(m);
        delete call;
        return r;
    }
    return 1;
}

// With --eis: one end of a new socket pair, whose other end the portal keeps and never reads
// (the desktop's EIS server, as far as the caller can tell, is one that does not answer).
// Refused as the front end refuses it: before the session started, and a second time.
int connectToEis(sd_bus_message* m, void*, sd_bus_error* error) {
    const char* path = nullptr;
    if (const int r = sd_bus_message_read_basic(m, 'o', &path); r < 0) {
        return r;
    }
    Session* session = sessionOf(m, path, error);
    if (session == nullptr) {
        return -EACCES;
    }
    portal.log("ConnectToEIS");
    if (!portal.eis) {
        return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownMethod",
                                          "No such method 'ConnectToEIS'");
    }
    if (session->usesEis) {
        return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.Failed",
                                          "Session is already connected");
    }
    if (!session->started) {
        return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.Failed",
                                          "Session is not ready");
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
        return -errno;
    }
    portal.eisPeers.push_back(pair[1]);
    session->usesEis = true;
    const int r = sd_bus_reply_method_return(m, "h", pair[0]);
    close(pair[0]);
    return r;
}

int closeSession(const std::string& path, bool signal) {
    const auto found = portal.sessions.find(path);
    if (found == portal.sessions.end()) {
        return 0;
    }
    const std::string owner = found->second.owner;
    // The desktop releases what the session's virtual keyboard still holds.
    for (const auto& key : found->second.held) {
        portal.log("ReleasedByClose " + key);
    }
    portal.sessions.erase(found);
    if (signal) {
        portal.log("Closed " + path.substr(path.rfind('/') + 1));
        sd_bus_message* closed = nullptr;
        sd_bus_message_new_signal(portal.bus, &closed, path.c_str(),
                                  "org.freedesktop.portal.Session", "Closed");
        sd_bus_message_set_destination(closed, owner.c_str());
        sd_bus_message_append(closed, "a{sv}", 0);
        sd_bus_send(portal.bus, closed, nullptr);
        sd_bus_message_unref(closed);
    }
    return 0;
}

int sessionClose(sd_bus_message* m, void*, sd_bus_error* error) {
    const char* path = sd_bus_message_get_path(m);
    if (sessionOf(m, path, error) == nullptr) {
        return -EACCES;
    }
    portal.log("Close " + std::string(path).substr(std::string(path).rfind('/') + 1));
    closeSession(path, false);
    return sd_bus_reply_method_return(m, "");
}

int requestClose(sd_bus_message* m, void*, sd_bus_error*) {
    portal.log("RequestClose");
    return sd_bus_reply_method_return(m, "");
}

int versionProperty(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                    sd_bus_error*) {
    return sd_bus_message_append(reply, "u", portal.version);
}

int deviceTypes(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                sd_bus_error*) {
    return sd_bus_message_append(reply, "u", 7u);
}

// Logs how many keys the sessions still open hold pressed (a closed session holds none: the
// desktop releases a virtual keyboard's keys when its session ends).
int onCountHeld(sd_event_source*, const signalfd_siginfo*, void*) {
    std::size_t held = 0;
    for (const auto& entry : portal.sessions) {
        held += entry.second.held.size();
    }
    portal.log("Held " + std::to_string(held));
    return 0;
}

int onCloseAll(sd_event_source*, const signalfd_siginfo*, void*) {
    std::set<std::string> paths;
    for (const auto& entry : portal.sessions) {
        paths.insert(entry.first);
    }
    for (const auto& path : paths) {
        closeSession(path, true);
    }
    return 0;
}

const sd_bus_vtable remoteDesktop[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("version", "u", versionProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AvailableDeviceTypes", "u", deviceTypes, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("CreateSession", "a{sv}", "o", createSession, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SelectDevices", "oa{sv}", "o", selectDevices, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Start", "osa{sv}", "o", start, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("NotifyKeyboardKeysym", "oa{sv}iu", "", notifyKey, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("NotifyKeyboardKeycode", "oa{sv}iu", "", notifyKey, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ConnectToEIS", "oa{sv}", "h", connectToEis, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

const sd_bus_vtable sessionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("version", "u", versionProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Close", "", "", sessionClose, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("Closed", "a{sv}", 0), SD_BUS_VTABLE_END};

const sd_bus_vtable requestVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Close", "", "", requestClose, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("Response", "ua{sv}", 0), SD_BUS_VTABLE_END};

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--version") {
            portal.version = static_cast<std::uint32_t>(std::stoul(value));
        } else if (option == "--log") {
            portal.logPath = value;
        } else if (option == "--tokens") {
            portal.tokensPath = value;
        } else if (option == "--dialog") {
            portal.dialog = value;
        } else if (option == "--unknown-token") {
            portal.unknownToken = value;
        } else if (option == "--dialog-delay-ms") {
            portal.dialogDelayMs = std::stoull(value);
        } else if (option == "--start-delay-ms") {
            portal.startDelayMs = std::stoull(value);
        } else if (option == "--token") {
            portal.tokenMode = value;
        } else if (option == "--devices") {
            portal.devices = static_cast<std::uint32_t>(std::stoul(value));
        } else if (option == "--key-jitter-us") {
            portal.keyJitterUs = std::stoull(value);
        } else if (option == "--eis") {
            portal.eis = value == "1";
        } else if (option == "--request-path") {
            portal.ownRequestPaths = value == "own";
        }
    }
    portal.loadTokens();

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGUSR1);
    sigaddset(&mask, SIGUSR2);
    sigaddset(&mask, SIGTERM);
    sigprocmask(SIG_BLOCK, &mask, nullptr);

    if (sd_event_default(&portal.event) < 0 || sd_bus_open_user(&portal.bus) < 0 ||
        sd_bus_attach_event(portal.bus, portal.event, 0) < 0 ||
        sd_bus_add_object_vtable(portal.bus, nullptr, portalPath,
                                 "org.freedesktop.portal.RemoteDesktop", remoteDesktop,
                                 nullptr) < 0 ||
        sd_bus_add_fallback_vtable(portal.bus, nullptr, "/org/freedesktop/portal/desktop/session",
                                   "org.freedesktop.portal.Session", sessionVtable, nullptr,
                                   nullptr) < 0 ||
        sd_bus_add_fallback_vtable(portal.bus, nullptr, "/org/freedesktop/portal/desktop/request",
                                   "org.freedesktop.portal.Request", requestVtable, nullptr,
                                   nullptr) < 0 ||
        sd_event_add_signal(portal.event, nullptr, SIGUSR1, onCloseAll, nullptr) < 0 ||
        sd_event_add_signal(portal.event, nullptr, SIGUSR2, onCountHeld, nullptr) < 0 ||
        sd_bus_set_exit_on_disconnect(portal.bus, 1) < 0 ||
        sd_event_add_signal(portal.event, nullptr, SIGTERM, nullptr, nullptr) < 0 ||
        sd_bus_request_name(portal.bus, "org.freedesktop.portal.Desktop", 0) < 0) {
        std::fprintf(stderr, "ScriptedPortal: cannot start\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    sd_event_loop(portal.event);
    sd_bus_flush_close_unref(portal.bus);
    sd_event_unref(portal.event);
    return 0;
}
