#pragma once

#include <yaml-cpp/yaml.h>

#include <string>

namespace ns_qim {

// YAML::Load for a text that cannot be trusted. A document that nests too deeply, or is too large
// once its aliases are written out, throws YAML::ParserException before any of it is built.
YAML::Node LoadBoundedYaml(const std::string& text);

}  // namespace ns_qim
