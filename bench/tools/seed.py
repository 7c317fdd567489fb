#!/usr/bin/python3
"""Writes the benchmark data set as SQL on stdout (loaded after db/schema.sql and db/seed.sql).

  seed.py CUSTOMERS PASSWORD_HASH PRODUCTS

- CUSTOMERS verified, active local accounts bench<N>@bench.test sharing one bcrypt hash;
- a scope "Bench" with 20 components of 500 keys each, in both languages (10,000 keys
  per language);
- PRODUCTS products in both languages in ps_product_lang (ids from 1001 on, so the demo
  product of db/seed.sql stays as it is).
"""
import sys

customers, pw_hash, products = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
out = sys.stdout
out.write("SET NAMES utf8mb4;\nSET autocommit=0;\n")


def batches(rows, size=1000):
    for i in range(0, len(rows), size):
        yield rows[i:i + size]


rows = [f"('bench{i}@bench.test','{pw_hash}','Bench','User {i}','user','local',1,1,'en',NOW(3),NOW(3))"
        for i in range(customers)]
for b in batches(rows):
    out.write("INSERT INTO orbo_customers (email,password,first_name,last_name,role,provider,"
              "is_active,email_verified,lang,created_at,updated_at) VALUES\n" + ",\n".join(b) + ";\n")

# A scope of its own: db/seed.sql already has the front end's "Frontend" scope.
out.write("INSERT INTO orbo_scopes (name) VALUES ('Bench');\nSET @bench = LAST_INSERT_ID();\n")
components = 20
keys_per_component = 500
out.write("INSERT INTO orbo_components (id,name) VALUES " +
          ",".join(f"({100 + c},'page{c:02d}')" for c in range(components)) + ";\n")
rows = []
for lang, word in ((1, "Text"), (2, "Tekst")):
    for c in range(components):
        for k in range(keys_per_component):
            rows.append(f"({lang},@bench,{100 + c},'label_{k:04d}','{word} {k} of page {c} & more <b>')")
for b in batches(rows):
    out.write("INSERT INTO orbo_translations (lang_id,scope_id,component_id,`key`,data) VALUES\n" +
              ",\n".join(b) + ";\n")

rows = []
for p in range(1001, 1001 + products):
    for lang in (1, 2):
        rows.append(f"({p},1,{lang},'<p>Description of product {p} in language {lang}.</p>',"
                    f"'<p>Short {p}</p>','product-{p}','Meta {p}','k{p}','Title {p}','Product {p}',"
                    f"'In stock','Later','1-2 days','2-3 weeks','Usage {p}')")
for b in batches(rows):
    out.write("INSERT INTO ps_product_lang (id_product,id_shop,id_lang,description,description_short,"
              "link_rewrite,meta_description,meta_keywords,meta_title,name,available_now,"
              "available_later,delivery_in_stock,delivery_out_stock,`usage`) VALUES\n" +
              ",\n".join(b) + ";\n")
out.write("COMMIT;\n")
