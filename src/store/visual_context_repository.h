#pragma once
// The table `visual_context`: frames captured from a video or the screen. Thread-safe.
#include <vector>

#include "store/database_connection.h"
#include "store/records.h"

namespace kesmira::store {

class VisualContextRepository {
public:
    explicit VisualContextRepository(DatabaseConnection& connection);
    void init_db();
    std::int64_t add(std::int64_t meeting_id, double timestamp, const std::string& image_path,
                     const std::string& description = "", const std::string& ocr_text = "");
    std::vector<VisualContextRecord> get_by_meeting(std::int64_t meeting_id);
    void delete_by_meeting(std::int64_t meeting_id);

private:
    DatabaseConnection& connection_;
};

}  // namespace kesmira::store
