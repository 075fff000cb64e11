#pragma once

#include <cstdint>
#include <string>

namespace dakro {

enum class DeviceType : int32_t {
    CPU = 0,
};

// Devices are compared through type(); there is deliberately no operator==.
class Device {
  public:
    Device() = default;
    explicit Device(DeviceType type) : type_(type) {}

    static Device cpu() { return Device(DeviceType::CPU); }

    DeviceType type() const { return type_; }
    bool is_cpu() const { return type_ == DeviceType::CPU; }
    // The CPU is the only device there is, so every device prints as "cpu".
    std::string to_string() const { return "cpu"; }

  private:
    DeviceType type_ = DeviceType::CPU;
};

}  // namespace dakro
