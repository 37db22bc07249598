/*
 * Redacts at construction: the message goes through safe_upload_message before it reaches
 * RemoteError, and a business code goes through safe_upload_business_code. An error therefore only
 * ever stores filtered values, and it keeps null for a business code the filter rejects.
 */
#include "corvix/shared/sendbay.h"

namespace corvix::shared::sendbay {

FileUploadError::FileUploadError(std::string_view message, std::optional<int> status_code)
    : RemoteError(safe_upload_message(message), status_code) {}

UploadBusinessCode::UploadBusinessCode(const Json& business_code)
    : business_code_(safe_upload_business_code(business_code)) {}

FileUploadHttpError::FileUploadHttpError(int status_code, std::string_view message, const Json& business_code)
    : FileUploadError(message, status_code), UploadBusinessCode(business_code) {}

FileUploadBusinessError::FileUploadBusinessError(const Json& business_code, std::string_view message,
                                                 std::optional<int> status_code)
    : FileUploadError(message, status_code), UploadBusinessCode(business_code) {}

}  // namespace corvix::shared::sendbay
