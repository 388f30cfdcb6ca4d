#include "platform/audio/select.hpp"

#include "platform/audio/fake/fake_output.hpp"

namespace velmo::platform::audio {

namespace {

class NoOutputHost : public OutputHost {
  public:
    Result<OutputDevicePtr, OutputError> default_output_device() override {
        return err(OutputError{OutputErrorKind::DeviceNotAvailable, "no default output device"});
    }
    std::optional<MixFormat> mix_format() override { return std::nullopt; }
    Result<ChangeSubscriptionPtr, OutputError> subscribe_changes(ChangeCallback) override {
        return err(OutputError{OutputErrorKind::HostNotAvailable, "no audio output layer"});
    }
    Result<std::vector<AudioSession>, OutputError> sessions() override { return std::vector<AudioSession>{}; }
};

}  // namespace

OutputHostPtr default_output_host() {
    if (auto fake = fake::fake_host_from_environment()) return fake;
    static OutputHostPtr none = std::make_shared<NoOutputHost>();
    return none;
}

}  // namespace velmo::platform::audio
