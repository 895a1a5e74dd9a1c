#pragma once
// The built-in list of medical specializations (ids and display names, one entry) and the pseudo
// specialization "ALL" that stands for every one of them. Stateless; any thread.
#include <string>
#include <vector>

#include "model/MyHV_RecordInterfaces.h"

class MyHV_SpecializationManager final : public MyHV_RecordInterfaces::SpecializationManager {
public:
    // "ALL"; in neither list.
    std::string getSpecializationAll() const;
    std::vector<std::string> getAllSpecializationIds() override;
    std::vector<std::string> getAllSpecializationNames() const;
    // "ALL" for "ALL"; the name at the position of the first equal id; "" for any other id.
    std::string getSpecializationNameWithId(const std::string& specializationId) override;
};
