#pragma once
// The test host with an account signed in, as the agent's exports need: the fake account service,
// a private Secret Service, the browser played by the test through the browser stub. Every
// process it starts is stopped and waited for when the object goes.
#include <optional>
#include <string>

#include "browser_get.h"
#include "core/files.h"
#include "core/json.h"
#include "fake_account_service.h"
#include "private_keyring.h"
#include "shell/host_process.h"
#include "test_support/job_fixture.h"
#include "test_support/private_places.h"

namespace vaxo {

class SignedInHost {
public:
    // Starts everything under `dir` with `engine` and signs in; the text of the first failure
    // otherwise. The environment changes stay in `env`.
    std::optional<std::string> start(const std::string &dir, ScopedEnv &env, const std::string &engine) {
        if (!m_account.listening())
            return "the fake account service is not listening";
        m_keyring.emplace(dir + "/keyring");
        if (!m_keyring->address())
            return "no private session bus";
        const char *path = std::getenv("PATH");
        env.set("DBUS_SESSION_BUS_ADDRESS", *m_keyring->address());
        use_private_places(env, dir, engine);
        env.set("VAXO_AUTH_BROKER_URL", m_account.base_url() + "/");
        env.set("VAXO_TEST_OPENED", dir + "/opened.txt");
        env.set("PATH", std::string(BROWSER_STUB_DIR) + ":" + (path ? path : "/usr/bin:/bin"));
        if (!m_host.start(TEST_HOST_PATH, dir + "/host.stderr") || !m_host.ready_line())
            return "the test host did not start: " + read_file(dir + "/host.stderr").value_or("");

        HttpReply started = m_host.invoke("auth_login_start", "{}");
        auto login = try_parse_json(started.body);
        if (started.status != 200 || !login || !login->contains("url"))
            return "auth_login_start: " + started.body;
        Fetched page = browser_get((*login)["url"].get<std::string>());
        if (page.status != 302)
            return "login page: " + page.raw;
        Fetched done = browser_get(page.location);
        if (done.status != 200)
            return "login callback: " + done.raw;
        auto status = try_parse_json(m_host.invoke("auth_status", "{}").body);
        if (!status || (*status)["authenticated"] != true)
            return "not signed in";
        m_subject = (*status)["subject_id"].get<std::string>();
        return std::nullopt;
    }

    HostProcess &host() { return m_host; }
    const std::string &subject() const { return m_subject; }
    // Every secret the account service handed out, for leak searches.
    std::vector<std::string> secrets() { return m_account.secrets(); }

    ~SignedInHost() { m_host.stop(); }

private:
    testing_fakes::FakeAccountService m_account;
    std::optional<PrivateKeyring> m_keyring;
    HostProcess m_host;
    std::string m_subject;
};

}  // namespace vaxo
