#pragma once

namespace orvel::quillbank {

// What the check of a worker kept across a registered drive domain found.
enum class RetainedHelperVerdict { compatible, domainAbsent, requiresSafeReplacement };

}  // namespace orvel::quillbank
