#include "host/web_view_painting.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kl::host {
namespace {

std::optional<std::string> driverFolders() {
    const char* value = g_getenv(OpenGlKeptFromWindowProcess::kVariable);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void setDriverFolders(const std::optional<std::string>& value) {
    if (value) {
        g_setenv(OpenGlKeptFromWindowProcess::kVariable, value->c_str(), TRUE);
    } else {
        g_unsetenv(OpenGlKeptFromWindowProcess::kVariable);
    }
}

// The programs the hub starts after its window exists (the web process, the tools) must find
// the driver folders as the user left them, whether or not they were set.
TEST(OpenGlKeptFromWindowProcess, HidesTheDriverUntilRestoredThenLeavesTheUsersValue) {
    const std::optional<std::string> before = driverFolders();
    const std::optional<std::string> cases[] = {std::nullopt, std::string("/opt/gl/egl_vendor.d")};
    for (const std::optional<std::string>& users : cases) {
        SCOPED_TRACE(users.value_or("(not set)"));
        setDriverFolders(users);
        {
            OpenGlKeptFromWindowProcess kept;
            EXPECT_EQ(driverFolders(), OpenGlKeptFromWindowProcess::kNoDriverFolder);
            kept.restore();
            EXPECT_EQ(driverFolders(), users);
            // Once only: a value set after the restore is the process's own.
            setDriverFolders(std::string("/later"));
            kept.restore();
            EXPECT_EQ(driverFolders(), "/later");
        }
        EXPECT_EQ(driverFolders(), "/later");

        // A start that ends before the window was made puts the value back too.
        setDriverFolders(users);
        { OpenGlKeptFromWindowProcess kept; }
        EXPECT_EQ(driverFolders(), users);
    }
    setDriverFolders(before);
}

}  // namespace
}  // namespace kl::host
