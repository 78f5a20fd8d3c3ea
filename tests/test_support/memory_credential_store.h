/*
 * Stands in for a CredentialStore by keeping one optional secret under one mutex. save, load and
 * remove act on that secret and fail with a set text while the matching fail_ switch holds one.
 * The test reads or sets the secret directly through secret() and put(). Only save and load pass a
 * HoldGate, so remove never waits.
 */
#pragma once
// The session item kept in memory instead of the Secret Service, with scriptable failures.
#include <mutex>
#include <optional>
#include <string>

#include "auth/credential_store.h"
#include "test_support/hold_gate.h"

namespace vaxo {

class MemoryCredentialStore final : public CredentialStore {
public:
    Status save(const std::string &secret) override {
        // The gate is passed before the lock, so a held save has neither counted nor stored
        // anything yet and blocks no other call while it waits.
        save_gate.pass();
        std::lock_guard lock(m_mutex);
        // Counted before the failure check, so a save made to fail still counts.
        ++m_saves;
        if (m_fail_save)
            return make_error(*m_fail_save);
        m_secret = secret;
        return {};
    }
    // A held load has read the item already.
    Result<std::optional<std::string>> load() override {
        Result<std::optional<std::string>> read = [&]() -> Result<std::optional<std::string>> {
            std::lock_guard lock(m_mutex);
            if (m_fail_load)
                return make_error(*m_fail_load);
            return m_secret;
        }();
        // Passed outside the lock, so put, save and remove go on while a load is held.
        load_gate.pass();
        return read;
    }
    Status remove() override {
        std::lock_guard lock(m_mutex);
        if (m_fail_remove)
            return make_error(*m_fail_remove);
        m_secret.reset();
        return {};
    }

    std::optional<std::string> secret() {
        std::lock_guard lock(m_mutex);
        return m_secret;
    }
    void put(std::optional<std::string> secret) {
        std::lock_guard lock(m_mutex);
        m_secret = std::move(secret);
    }
    int saves() {
        std::lock_guard lock(m_mutex);
        return m_saves;
    }
    // nullopt ends the scripted failure; any text makes every later save fail with it until
    // changed.
    void fail_save(std::optional<std::string> text) {
        std::lock_guard lock(m_mutex);
        m_fail_save = std::move(text);
    }
    void fail_load(std::optional<std::string> text) {
        std::lock_guard lock(m_mutex);
        m_fail_load = std::move(text);
    }
    void fail_remove(std::optional<std::string> text) {
        std::lock_guard lock(m_mutex);
        m_fail_remove = std::move(text);
    }

    // Arm one to hold the next save or load until the test releases it.
    HoldGate save_gate, load_gate;

private:
    std::mutex m_mutex;
    std::optional<std::string> m_secret;
    std::optional<std::string> m_fail_save, m_fail_load, m_fail_remove;
    int m_saves = 0;
};

}  // namespace vaxo
