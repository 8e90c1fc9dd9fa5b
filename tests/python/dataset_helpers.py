"""Readers of `VornDataset` contents that the dataset tests share."""


def batch_sizes(ds):
    return [len(batch) for batch in ds]


def sparse_rows(ds):
    rows = []
    for batch in ds:
        for vector in batch:
            ids, values = vector.to_numpy()
            rows.append(dict(zip(ids.tolist(), values.tolist())))
    return rows
