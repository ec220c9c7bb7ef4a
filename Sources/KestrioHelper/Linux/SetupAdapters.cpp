#include "SetupAdapters.h"

#include <cerrno>
#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kestrio {

namespace {

void openWith(const std::string& argument) {
    pid_t child = 0;
    char* const argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(argument.c_str()),
                          nullptr};
    // Its output is not ours: setup's standard error carries only the diagnostic lines.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&child, "xdg-open", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return; // failures are not reported
    }
    std::thread([child] { waitpid(child, nullptr, 0); }).detach();
}

void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

void XdgWorkspace::openURL(const std::string& url) {
    openWith(url);
}
void XdgWorkspace::revealFolder(const std::string& path) {
    openWith(path);
}

void StandardErrorWriter::write(const std::string& text) {
    // One write, so lines of concurrent writers do not interleave.
    (void)!::write(STDERR_FILENO, text.data(), text.size());
}

bool TerminalAlerts::readLine(std::string& line) {
    line.clear();
    char c = 0;
    while (true) {
        const ssize_t n = read(input_, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return !line.empty();
        }
        if (c == '\n') {
            return true;
        }
        line += c;
    }
}

long TerminalAlerts::runModal(const HelperAlert& alert) {
    std::string text = "\n" + alert.title + "\n\n" + alert.body + "\n\n";
    for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
        text += "  " + std::to_string(i + 1) + ". " + alert.buttons[i] + "\n";
    }
    writeAll(output_, text);
    const std::string prompt = "Choose 1-" + std::to_string(alert.buttons.size()) + ": ";
    std::string line;
    while (true) {
        writeAll(output_, prompt);
        if (!readLine(line)) {
            writeAll(output_, "\n");
            return 0; // end of input: dismissed
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.size() <= 3 && !line.empty() &&
            line.find_first_not_of("0123456789") == std::string::npos) {
            const std::size_t number = std::stoul(line);
            if (number >= 1 && number <= alert.buttons.size()) {
                return HelperAlert::firstButtonReturn + static_cast<long>(number - 1);
            }
        }
    }
}

HelperUpdateFeed::Fetch CurlFetch::make(std::string caFile) {
    return [caFile](const std::string& url,
                    std::function<void(HelperUpdateFeed::Response)> completion) {
        std::thread([url, caFile, completion = std::move(completion)] {
            HelperUpdateFeed::Response response;
            CURL* curl = curl_easy_init();
            if (curl == nullptr) {
                completion(std::move(response));
                return;
            }
            std::vector<std::uint8_t> body;
            bool tooLarge = false;
            struct Sink {
                std::vector<std::uint8_t>* body;
                bool* tooLarge;
            } sink{&body, &tooLarge};
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
            curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
            curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 4000L);
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
            curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(bodyLimit));
            if (!caFile.empty()) {
                curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
            }
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
            curl_easy_setopt(
                curl, CURLOPT_WRITEFUNCTION,
                +[](char* data, std::size_t size, std::size_t count,
                    void* userdata) -> std::size_t {
                    auto* target = static_cast<Sink*>(userdata);
                    const std::size_t bytes = size * count;
                    if (target->body->size() + bytes > bodyLimit) {
                        *target->tooLarge = true;
                        return 0; // ends the transfer
                    }
                    target->body->insert(target->body->end(), data, data + bytes);
                    return bytes;
                });
            if (curl_easy_perform(curl) == CURLE_OK && !tooLarge) {
                long status = 0;
                curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
                response.status = status;
                response.body = std::move(body);
            }
            curl_easy_cleanup(curl);
            completion(std::move(response));
        }).detach();
    };
}

std::shared_ptr<HelperUpdateFeed> CurlFeeds::startFeed() {
    auto feed = std::make_shared<HelperUpdateFeed>(CurlFetch::make(caFile_), url_);
    feed->start();
    return feed;
}

} // namespace kestrio
