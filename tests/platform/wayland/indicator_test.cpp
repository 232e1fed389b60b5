// The wait indicator's layer surface: drawn at the centre of the output,
// above the focused window, which keeps the keyboard; its frames replace
// each other; hidden and shown again. Seen through grim's screenshots.
#include "wayland/wayland_fixture.h"

#include <cstdint>
#include <sstream>
#include <vector>

namespace {

constexpr std::uint16_t kA = 0;  // the virtual key code of A

struct Rgb {
    int r = -1, g = -1, b = -1;
    bool operator==(const Rgb&) const = default;
};

// The pixel at the centre of the output, from a screenshot (binary PPM).
std::optional<Rgb> centrePixel() {
    const auto shot = runClient({"grim", "-t", "ppm", "-"});
    if (!shot || shot->status != 0) {
        return std::nullopt;
    }
    std::istringstream in(shot->out);
    std::string magic;
    int width = 0, height = 0, maximum = 0;
    in >> magic >> width >> height >> maximum;
    in.get();  // the one whitespace byte before the pixels
    if (magic != "P6" || width <= 0 || height <= 0 || maximum != 255) {
        return std::nullopt;
    }
    const std::size_t at = static_cast<std::size_t>(in.tellg()) +
                           (static_cast<std::size_t>(height / 2) * width + width / 2) * 3;
    if (at + 3 > shot->out.size()) {
        return std::nullopt;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(shot->out[i]); };
    return Rgb{byte(at), byte(at + 1), byte(at + 2)};
}

bool centreBecomes(const Rgb& colour) {
    return runEventsUntil([&] { return centrePixel() == colour; },
                          std::chrono::milliseconds(10000));
}

bool centreIsNoLonger(const Rgb& colour) {
    return runEventsUntil(
        [&] {
            const auto pixel = centrePixel();
            return pixel && *pixel != colour;
        },
        std::chrono::milliseconds(10000));
}

std::vector<std::uint32_t> solidFrame(std::uint32_t argb) {
    return std::vector<std::uint32_t>(44 * 44, argb);
}

class WaylandIndicatorTest : public WaylandTest {};

TEST_F(WaylandIndicatorTest, ShowsAtTheCentreWithoutTakingTheKeyboardAndHides) {
    TestEditor editor("quillo-under", clientEnvironment());
    ASSERT_TRUE(waitForFrontmost("quillo-under"));
    ASSERT_TRUE(editor.waitForActive());
    platform::IndicatorSurface* indicator = desktop_->indicatorSurface();
    ASSERT_NE(indicator, nullptr);
    EXPECT_FALSE(indicator->shown());

    const Rgb red{224, 32, 64};
    const Rgb blue{16, 48, 200};
    const auto redFrame = solidFrame(0xFFE02040);
    const auto blueFrame = solidFrame(0xFF1030C8);
    for (int round = 0; round < 2; ++round) {  // the second shows a hidden one again
        SCOPED_TRACE(round);
        indicator->showFrame(44, 44, redFrame.data());
        EXPECT_TRUE(
            runEventsUntil([&] { return indicator->shown(); }, std::chrono::milliseconds(10000)));
        EXPECT_TRUE(centreBecomes(red)) << "the centre shows something else";

        // The next frame replaces it.
        indicator->showFrame(44, 44, blueFrame.data());
        EXPECT_TRUE(centreBecomes(blue));

        // The window underneath keeps the keyboard: typed keys reach it.
        editor.setText("");
        typeKey(kA);
        EXPECT_TRUE(editor.waitForText("a"));
        const auto front = desktop_->frontmostApplication();
        ASSERT_TRUE(front);
        EXPECT_EQ(front->identifier, "quillo-under");

        indicator->hide();
        EXPECT_FALSE(indicator->shown());
        EXPECT_TRUE(centreIsNoLonger(blue));
    }
}

}  // namespace
