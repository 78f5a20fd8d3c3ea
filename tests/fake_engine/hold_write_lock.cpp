// Another process that holds a database's write lock: opens the file, runs BEGIN IMMEDIATE, prints
// "held" and keeps the lock until its standard input ends (or its parent dies).
#include <sqlite3.h>
#include <sys/prctl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char **argv) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1)
        return 3;
    if (argc != 2)
        return 2;
    sqlite3 *db = nullptr;
    if (sqlite3_open(argv[1], &db) != SQLITE_OK)
        return 1;
    sqlite3_busy_timeout(db, 30000);
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return 1;
    std::puts("held");
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return 0;
}
