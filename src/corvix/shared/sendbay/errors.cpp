#include "corvix/shared/sendbay.h"

namespace corvix::shared::sendbay {

FileUploadError::FileUploadError(std::string_view message, std::optional<int> status_code)
    : RemoteError(safe_upload_message(message), status_code) {}

FileUploadHttpError::FileUploadHttpError(int status_code, std::string_view message, const Json& business_code)
    : FileUploadError(message, status_code), business_code_(safe_upload_business_code(business_code)) {}

void FileUploadHttpError::add_fields(Json& record) const { record["business_code"] = business_code_; }

FileUploadBusinessError::FileUploadBusinessError(const Json& business_code, std::string_view message,
                                                 std::optional<int> status_code)
    : FileUploadError(message, status_code), business_code_(safe_upload_business_code(business_code)) {}

void FileUploadBusinessError::add_fields(Json& record) const { record["business_code"] = business_code_; }

}  // namespace corvix::shared::sendbay
