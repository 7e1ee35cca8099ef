#pragma once
// The tablets' side for benchmarks that play a set straight through: the given order, nothing chained, every
// display push dropped.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_web_control.hpp"

namespace gigrail::testing {

class NaturalOrderTablets : public engine::EngineWebControl {
 public:
  explicit NaturalOrderTablets(std::vector<std::string> order) : _order(std::move(order)) {}
  bool is_chained(const std::string&) override { return false; }
  std::optional<std::string> get_next_visible_marker(const std::string& song) override {
    auto it = std::find(_order.begin(), _order.end(), song);
    if (it == _order.end() || it + 1 == _order.end()) return std::nullopt;
    return *(it + 1);
  }
  std::vector<std::string> get_visible_order() override { return _order; }
  void flash_beat(bool) override {}
  void set_ableton_unresponsive(bool) override {}
  void set_loop_state(const nlohmann::json&) override {}
  void start_preroll(double, std::optional<double>, const std::string&) override {}

 private:
  std::vector<std::string> _order;
};

}  // namespace gigrail::testing
