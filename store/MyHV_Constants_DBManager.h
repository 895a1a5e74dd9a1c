#pragma once
// The server constants (DB_Constants), shared by every member who signs in on
// the device: no owner. A constant is returned whatever its availability.
//
// Synchronous on the caller's thread, under the store lock; no errors
// reported; rows never deleted.
#include <memory>
#include <optional>
#include <string>

#include "model/MyHV_Constant.h"
#include "platform/foundation/json.h"
#include "store/store_entities.h"

class MyHV_DBManager;

class MyHV_Constants_DBManager {
public:
    using ConstantPtr = std::shared_ptr<MyHV_Constant>;

    explicit MyHV_Constants_DBManager(MyHV_DBManager& db);

    std::optional<DB_Constants> getDBConstantsById(const std::string& constantId);
    ConstantPtr getConstantsById(const std::string& constantId);
    ConstantPtr constantFromDB(const DB_Constants& row);
    // Merges the dictionary ("details") into the stored constant, or a new one with that id.
    ConstantPtr insertUpdateConstant(const std::string& constantId, const pf::Json& dictionary);
    void save(const MyHV_Constant& constant);

private:
    MyHV_DBManager& db_;
};
