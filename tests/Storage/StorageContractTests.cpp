#include "Contracts/StorageClientContract.h"
#include "Storage/StorageContainer.h"
#include "Storage/SwiftDataStorageClient.h"
#include "StorageTestSupport.h"

namespace qh::test {
namespace {

// A client over a store file in its own temporary folder, removed with the client.
struct FileStore {
    TempDir dir;
    SwiftDataStorageClient client{StorageContainer::make(dir / "store.sqlite")};
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(SQLite, StorageClientContract,
                         testing::Values(StorageClientFactory{"SQLite", [] {
                                             auto store = std::make_shared<FileStore>();
                                             return std::shared_ptr<StorageClient>(store, &store->client);
                                         }}),
                         factoryName<StorageClientFactory>);

}  // namespace qh::test
