/*
 * Builds a fixed set of sound files by arithmetic alone. Five tables name the sounds, each paired
 * with one synthesis function; generate_demo_library walks them in order and hands the rows to
 * write_sound. A running index over all tables picks the file format and the random seed, while
 * the row number within a table, k, shapes the sound. write_sound resets the shared filter state
 * and seeds a new generator for each file, so a file depends only on its row and position.
 * Inserting a row therefore changes the files after it.
 */
#include "standin/demo.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace velmo::standin {
namespace {

// `folder` and `name` become parts of the path, so they must be valid in file names; `name` is
// also the embedded title, with spaces for underscores.
struct Sound {
    const char* folder;
    const char* name;
    const char* description;
    double seconds;
};

// One synthesis voice per category; `k` varies the sound within its category.
using Synth = std::function<float(double t, double dur, int ch, std::mt19937& rng, int k)>;

// One-pole filter state of the current file, per channel (reset for every file).
thread_local float g_filter[2] = {0, 0};

float noise(std::mt19937& rng) { return std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng); }

const Sound kImpacts[] = {
    {"Impacts", "Metal_Impact_Heavy", "Heavy metal impact, a steel door slam with a long ringing tail", 1.5},
    {"Impacts", "Wood_Knock_Dry", "Dry wooden knock, short and close", 0.8},
    {"Impacts", "Boom_Sub_Hit", "Deep cinematic sub boom hit with a low rumble", 2.0},
    {"Impacts", "Glass_Tap_Bright", "Bright glass tap, a small chime-like impact", 1.0},
    {"Impacts", "Body_Punch_Thud", "Punch to the body, a muffled thud", 0.7},
    {"Impacts", "Rock_Drop_Gravel", "Rock dropped on gravel, a crunchy impact", 1.2},
    {"Impacts", "Trailer_Slam_Huge", "Huge trailer slam impact with a metallic ring", 2.0},
    {"Impacts", "Door_Slam_Interior", "Interior door slam, a wooden impact in a small room", 1.2},
};
// Odd rows get brighter over time and even rows darker, so the riser in row 3 needs an odd
// position.
const Sound kWhooshes[] = {
    {"Whooshes", "Whoosh_Fast_Air", "Fast air whoosh passing by, a swish", 1.0},
    {"Whooshes", "Whoosh_Slow_Deep", "Slow deep whoosh, a heavy object swinging past", 2.5},
    {"Whooshes", "Swish_Cloth_Short", "Short cloth swish, a quick movement", 0.6},
    {"Whooshes", "Whoosh_Rise_Riser", "Rising whoosh riser building tension", 2.5},
    {"Whooshes", "Wind_Gust_Whoosh", "Wind gust whoosh through trees", 2.0},
    {"Whooshes", "Sword_Swing_Whoosh", "Sword swing whoosh, a thin blade cutting the air", 0.8},
    {"Whooshes", "Fire_Whoosh_Burst", "Fire burst whoosh, a flame igniting", 1.5},
    {"Whooshes", "Whoosh_Pass_By_Car", "Car pass-by whoosh, a doppler sweep", 2.5},
};
const Sound kDrones[] = {
    {"Drones", "Drone_Dark_Ambient", "Dark ambient drone, a low ominous hum", 4.0},
    {"Drones", "Drone_Bright_Pad", "Bright shimmering pad drone, warm and calm", 4.0},
    {"Drones", "Hum_Electrical_60Hz", "Electrical hum, a mains buzz from a transformer", 3.0},
    {"Drones", "Drone_Sci_Fi_Engine", "Sci-fi spaceship engine drone with a slow pulse", 4.0},
    {"Drones", "Drone_Tension_Cluster", "Tense dissonant drone cluster for suspense", 4.0},
    {"Drones", "Room_Tone_Hum_Low", "Low room tone hum of an empty hall", 3.0},
    {"Drones", "Drone_Organ_Choir", "Organ-like choir drone, a sustained chord", 4.0},
    {"Drones", "Drone_Underwater_Deep", "Deep underwater drone, muffled and dark", 4.0},
};
const Sound kClicks[] = {
    {"Clicks", "Click_UI_Soft", "Soft user interface click", 0.15},
    {"Clicks", "Click_Mouse_Button", "Computer mouse button click", 0.12},
    {"Clicks", "Tick_Clock_Mechanical", "Mechanical clock tick", 0.2},
    {"Clicks", "Switch_Toggle_Light", "Light switch toggle click", 0.25},
    {"Clicks", "Click_Pen_Retract", "Ballpoint pen click", 0.15},
    {"Clicks", "Beep_UI_Confirm", "Short confirmation beep for a user interface", 0.3},
    {"Clicks", "Keyboard_Key_Tap", "Keyboard key tap, a plastic click", 0.12},
    {"Clicks", "Camera_Shutter_Click", "Camera shutter click", 0.3},
};
const Sound kBeds[] = {
    {"Noise Beds", "Rain_Light_Window", "Light rain on a window, a steady noise bed", 3.0},
    {"Noise Beds", "Rain_Heavy_Roof", "Heavy rain on a tin roof", 3.0},
    {"Noise Beds", "Wind_Steady_Field", "Steady wind over an open field", 3.0},
    {"Noise Beds", "Static_Radio_Hiss", "Radio static hiss, white noise", 2.5},
    {"Noise Beds", "Ocean_Surf_Distant", "Distant ocean surf, waves rolling in", 3.0},
    {"Noise Beds", "Fire_Crackle_Campfire", "Campfire crackle with soft embers", 3.0},
    {"Noise Beds", "Stream_Water_Babbling", "Babbling stream of water over stones", 3.0},
    {"Noise Beds", "Air_Conditioner_Noise", "Air conditioner noise, a steady whir", 2.5},
};

// Two decaying sines with a noise burst over the first 20 ms. The decay is scaled by the length,
// so k = 0 ends near exp(-9), about 0.0001, whatever `dur` is. The sum can approach 1.4;
// write_sound clamps it.
float impact(double t, double dur, int, std::mt19937& rng, int k) {
    const double f = 60.0 + 90.0 * k;
    const double decay = 3.0 + 2.0 * (k % 3);
    const double env = std::exp(-decay * t / dur * 3.0);
    const double tone = std::sin(2 * M_PI * f * t) + 0.5 * std::sin(2 * M_PI * f * 2.71 * t);
    const double burst = t < 0.02 ? noise(rng) * (1.0 - t / 0.02) : 0.0;
    return static_cast<float>(0.6 * env * tone + 0.5 * burst);
}

float whoosh(double t, double dur, int ch, std::mt19937& rng, int k) {
    float* lp = g_filter;
    const double x = t / dur;
    const double env = std::sin(M_PI * x) * std::sin(M_PI * x);
    // A per-sample blend factor, not a frequency: odd k climbs from 0.02 to 0.32, which brightens
    // the noise, and even k falls from 0.32 to 0.02.
    const double cutoff = 0.02 + 0.3 * (k % 2 ? x : 1.0 - x);
    lp[ch & 1] += static_cast<float>(cutoff) * (noise(rng) - lp[ch & 1]);
    return static_cast<float>(0.9 * env * lp[ch & 1] * 3.0);
}

// Four harmonics, each weakened by 1/h, under a swell with a period of 4 s. The channel shifts
// both swell and pitch: with k = 0 the fundamental is 40.3 Hz on channel 0 and 40.6 Hz on channel
// 1, so the two sides of a stereo file differ.
float drone(double t, double dur, int ch, std::mt19937&, int k) {
    const double base = 40.0 + 25.0 * k;
    const double lfo = 0.7 + 0.3 * std::sin(2 * M_PI * 0.25 * t + ch);
    double s = 0;
    for (int h = 1; h <= 4; ++h) s += std::sin(2 * M_PI * (base * h + 0.3 * h * (ch + 1)) * t) / h;
    const double fade = std::min(1.0, std::min(t / 0.3, (dur - t) / 0.3));
    return static_cast<float>(0.25 * lfo * s * fade);
}

float click(double t, double, int, std::mt19937& rng, int k) {
    // Row 5 of kClicks is the beep: a 1200 Hz sine cut at 0.25 s, after exactly 300 cycles and so
    // at a zero crossing. The rest of its 0.3 s is silent.
    if (k == 5)
        return static_cast<float>(0.4 * std::sin(2 * M_PI * 1200 * t) * (t < 0.25 ? 1.0 : 0.0) *
                                  std::exp(-t * 6));
    const double env = std::exp(-t * (300.0 + 100.0 * k));
    return static_cast<float>(0.8 * env *
                              (0.6 * noise(rng) + 0.4 * std::sin(2 * M_PI * (2000.0 + 500.0 * k) * t)));
}

float bed(double t, double dur, int ch, std::mt19937& rng, int k) {
    float* b = g_filter;
    const float white = noise(rng);
    b[ch & 1] = 0.98f * b[ch & 1] + 0.02f * white;
    // Row 5 of kBeds is the campfire. noise() exceeds 0.995 for about one sample in 400, which
    // makes some 120 crackles a second at 48 kHz.
    const double crackle = (k == 5 && noise(rng) > 0.995f) ? noise(rng) : 0.0;
    const double fade = std::min(1.0, std::min(t / 0.2, (dur - t) / 0.2));
    const double mix = k % 2 ? 0.25 * white + 2.0 * b[ch & 1] : 0.1 * white + 3.0 * b[ch & 1];
    return static_cast<float>(fade * (0.5 * mix + 0.8 * crackle));
}

// Renders one row and writes it with its metadata, replacing a file of the same name. `index`
// decides the format: 7 gives a 24-bit stereo FLAC at 48 kHz, 14 a float stereo WAV at 44.1 kHz.
Status write_sound(const std::filesystem::path& dir, const Sound& s, const Synth& synth, int index, int k) {
    const bool flac = index % 3 == 1;
    const int rate = index % 2 ? 48000 : 44100;
    const int channels = index % 4 < 2 ? 1 : 2;
    // FLAC holds integer samples only, so float is left to WAV. Where both 5 and 7 divide the
    // index, as with 35, the 24-bit choice wins.
    const int subtype = flac ? (index % 2 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16)
                             : (index % 5 == 0   ? SF_FORMAT_PCM_24
                                : index % 7 == 0 ? SF_FORMAT_FLOAT
                                                 : SF_FORMAT_PCM_16);
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = (flac ? SF_FORMAT_FLAC : SF_FORMAT_WAV) | subtype;
    std::filesystem::create_directories(dir / s.folder);
    const auto path = dir / s.folder / (std::string(s.name) + (flac ? ".flac" : ".wav"));
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return err("cannot write " + path.string() + ": " + sf_strerror(nullptr));
    // No PEAK chunk: it carries the time of writing, and the library must be the same on every run.
    sf_command(f, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    std::string title = s.name;
    for (char& c : title)
        if (c == '_') c = ' ';
    sf_set_string(f, SF_STR_TITLE, title.c_str());
    sf_set_string(f, SF_STR_COMMENT, s.description);
    sf_set_string(f, SF_STR_SOFTWARE, "velmo demo library");
    if (!flac) {
        // The zeroed struct and the size - 1 limits keep both texts terminated. Date and time fill
        // their fields exactly, without a terminator, and are constant so that runs do not differ.
        SF_BROADCAST_INFO bext{};
        std::strncpy(bext.description, s.description, sizeof bext.description - 1);
        std::strncpy(bext.originator, "velmo", sizeof bext.originator - 1);
        std::memcpy(bext.origination_date, "2024-01-01", 10);
        std::memcpy(bext.origination_time, "00:00:00", 8);
        sf_command(f, SFC_SET_BROADCAST_INFO, &bext, sizeof bext);
    }
    std::mt19937 rng(static_cast<unsigned>(1000 + index));
    g_filter[0] = g_filter[1] = 0;
    const auto frames = static_cast<std::size_t>(s.seconds * rate);
    std::vector<float> buf(frames * static_cast<std::size_t>(channels));
    // Samples are interleaved: in stereo, frame 10 of channel 1 is buf[21]. Time is the outer loop
    // because each filter step builds on the previous sample of its channel, and the channels draw
    // from one generator in turn.
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            buf[i * channels + c] =
                std::clamp(synth(static_cast<double>(i) / rate, s.seconds, c, rng, k), -0.98f, 0.98f);
    const auto wrote = sf_writef_float(f, buf.data(), static_cast<sf_count_t>(frames));
    // Closed before the check, so that a short write releases the handle too.
    sf_close(f);
    if (wrote != static_cast<sf_count_t>(frames)) return err("short write to " + path.string());
    return {};
}

}  // namespace

// Answers 40 when every file is written. The first failure ends the run and leaves the earlier
// files in place.
Result<int> generate_demo_library(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return err("cannot create " + dir.string() + ": " + ec.message());
    struct Group {
        const Sound* sounds;
        std::size_t n;
        Synth synth;
    };
    const Group groups[] = {{kImpacts, std::size(kImpacts), impact},
                            {kWhooshes, std::size(kWhooshes), whoosh},
                            {kDrones, std::size(kDrones), drone},
                            {kClicks, std::size(kClicks), click},
                            {kBeds, std::size(kBeds), bed}};
    int index = 0;
    for (const Group& g : groups) {
        // `index` runs on while k restarts in each group: the first drone has index 16 and k 0.
        for (std::size_t k = 0; k < g.n; ++k, ++index) {
            auto st = write_sound(dir, g.sounds[k], g.synth, index, static_cast<int>(k));
            if (!st) return err(st.error());
        }
    }
    return index;
}

}  // namespace velmo::standin
