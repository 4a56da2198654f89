// What the path watch lets recovery open without the user, on links in a temporary folder to
// real pseudo-terminals.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "serial/ComPathWatch.h"
#include "tests/support/LinkFolder.h"
#include "tests/support/PtyPair.h"

namespace {

using Return = TComPathWatch::Return;

// Takes what the watch has queued, as recovery does when its descriptor turns readable.
// Changes are queued by the system call that makes them: nothing to wait for.
void TakeQueued(TComPathWatch& watch)
{
    pollfd p{watch.Fd(), POLLIN, 0};
    if (poll(&p, 1, 0) == 1)
        watch.TakeChanges();
}

// A link written anew to a terminal, whose terminal then went and whose number came back
// to another session before recovery looked: behind that link is someone else's terminal.
// Only a link written after the terminal was made points at it.
TEST(ComPathWatch, ATerminalWhoseNumberCameBackAfterItsLinkWasWrittenIsNotOpened)
{
    const struct {
        const char* what;
        bool lookedBetween;  // recovery took the link's change while its terminal was there
    } cases[] = {{"the link's change taken only after the number came back", false},
                 {"the link's change taken while its terminal was there", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool tried = false;
        // Other processes may take the freed number first: tried a few times.
        for (int attempt = 0; attempt < 10 && !tried; ++attempt) {
            LinkFolder dir;
            const std::string link = dir / "ttyBRX0";
            auto lost = std::make_unique<PtyPair>();
            PointAt(link, lost->SlavePath());
            TComPathWatch watch;
            watch.Opened(link);
            lost.reset();
            watch.Watch(link);  // the loss: waiting at the path
            EXPECT_EQ(watch.DeviceReturn(), Return::None);

            auto plugged = std::make_unique<PtyPair>();
            PointAt(link, plugged->SlavePath());
            if (c.lookedBetween) {
                TakeQueued(watch);
                EXPECT_EQ(watch.DeviceReturn(), Return::Another) << "the link's own terminal";
            }
            const std::string number = plugged->SlavePath();
            plugged.reset();
            const auto stranger = PtyPair::Numbered(number);
            if (!stranger)
                continue;
            tried = true;
            TakeQueued(watch);
            EXPECT_EQ(watch.DeviceReturn(), Return::None) << "another session's " << number;

            // The link written anew to that terminal is the user pointing it there.
            PointAt(link, number);
            TakeQueued(watch);
            EXPECT_EQ(watch.DeviceReturn(), Return::Another);
        }
        if (!tried)
            GTEST_SKIP() << "other processes took the freed pseudo-terminal number first, every time";
    }
}

}  // namespace
